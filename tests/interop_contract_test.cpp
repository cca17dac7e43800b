// The contract every interop resource keeps toward the engine, one table over the five: what the
// builders' slots make, the texture format, holdsGLResources() before and after a release, and what
// the closing and UI-closing marks do to map and unmap. The EGL resources run on OpenGL ES contexts
// of the ANGLE-like EGL stand-in, the WGL ones on a desktop context of the same process.
#include "eglloader.h"  // first: see eglloader.h

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cctype>
#include <ostream>
#include <memory>
#include <string>
#include <typeinfo>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/txsurfaceinterop.h>
#include <winsim.h>
#include <winsim_d3d9.h>
#include <winsim_egl.h>

#include "d3d11testdevice.h"
#include "d3d9testdevice.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "streaminteroptest.h"
#include "surfaceinteropd3d11egl.h"
#include "surfaceinteropd3d11eglstream.h"
#include "surfaceinteropd3d11gl.h"
#include "surfaceinteropd3d9egl.h"
#include "surfaceinteropd3d9gl.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kW = 32, kH = 16;

// One resource behind the operations the engine calls, whatever its base.
struct Subject {
  virtual ~Subject() = default;
  virtual bool map() = 0;
  virtual bool unmap() = 0;
  virtual void closeUi(bool closing) = 0;
  virtual void close() = 0;
  virtual bool holds() const = 0;
  virtual bool mapFailed() const = 0;
  virtual const std::type_info& type() const = 0;
};

class D3D11Subject : public Subject {
 public:
  D3D11Subject(d3d11::InteropResource* r, ComPtr<ID3D11Device> device, ComPtr<ID3D11Texture2D> frames,
               GLuint qtavTexture)
      : r_(r), frames_(std::move(frames)), qtav_(qtavTexture) {
    r_->d3ddev = std::move(device);
  }
  bool map() override {
    texture_ = qtav_;
    return r_->map(frames_, 2, &texture_, kW, kH, 0);
  }
  bool unmap() override { return r_->unmap(texture_); }
  void closeUi(bool closing) override { r_->set_is_starting_close_ui(closing); }
  void close() override { r_->set_is_starting_close(); }
  bool holds() const override { return r_->holdsGLResources(); }
  bool mapFailed() const override { return r_->surface_map_failed(); }
  const std::type_info& type() const override { return typeid(*r_); }
  int textureFormat(DXGI_FORMAT f) const { return r_->textureFormat(f); }

 private:
  std::unique_ptr<d3d11::InteropResource> r_;
  ComPtr<ID3D11Texture2D> frames_;
  GLuint qtav_;
  GLuint texture_ = 0;
};

class D3D9Subject : public Subject {
 public:
  D3D9Subject(d3d9::InteropResource* r, ComPtr<IDirect3DSurface9> surface, GLuint qtavTexture)
      : r_(r), surface_(std::move(surface)), qtav_(qtavTexture) {}
  bool map() override {
    texture_ = qtav_;
    return r_->map(surface_.Get(), &texture_, kW, kH, 0);
  }
  bool unmap() override { return r_->unmap(texture_); }
  void closeUi(bool closing) override { r_->set_is_starting_close_ui(closing); }
  void close() override { r_->set_is_starting_close(); }
  bool holds() const override { return r_->holdsGLResources(); }
  bool mapFailed() const override { return r_->surface_map_failed(); }
  const std::type_info& type() const override { return typeid(*r_); }

 private:
  std::unique_ptr<d3d9::InteropResource> r_;
  ComPtr<IDirect3DSurface9> surface_;
  GLuint qtav_;
  GLuint texture_ = 0;
};

enum class Kind { D3D11Pbuffer, D3D11Stream, D3D11Wgl, D3D9Pbuffer, D3D9Wgl };

struct Row {
  const char* name;
  Kind kind;
  const std::type_info& type;  // what the builder's slot makes
  bool es;                     // runs in an OpenGL ES context (else desktop)
  int formatNV12, formatBGRA;  // textureFormat, Direct3D 11 only (else 0)
  bool holdsAfterMap;          // GL objects of its own after a map
  bool unmapReleasesUnderUiMark;
  bool unmapReleasesUnderClosingMark;
  bool mapsWhileClosing;  // with its objects built
};

const Row kRows[] = {
    {"D3D11 EGL pbuffer", Kind::D3D11Pbuffer, typeid(d3d11::EGLInteropResource), true, 4, 4, true, true, false,
     true},
    {"D3D11 EGL stream", Kind::D3D11Stream, typeid(d3d11::EGLStreamInteropResource), true, 4, 4, true, true, false,
     true},
    {"D3D11 WGL", Kind::D3D11Wgl, typeid(d3d11::GLInteropResource), false, 23, -1, false, false, false, false},
    {"D3D9 EGL pbuffer", Kind::D3D9Pbuffer, typeid(d3d9::EGLInteropResource), true, 0, 0, true, false, true, false},
    {"D3D9 WGL", Kind::D3D9Wgl, typeid(d3d9::GLInteropResource), false, 0, 0, false, false, false, false},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class InteropContract : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!ovktest::stream::standInIsCurrent()) GTEST_SKIP() << "the ANGLE-like EGL stand-in is not the process's EGL";
    winsim::reset();
    winsim::egl::reset();
    winsim::egl::streamDevice();  // made before the baseline: it lives for the process
    baseline_ = winsim::liveObjectCount();
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(GetParam().es ? QSurfaceFormat::OpenGLES : QSurfaceFormat::OpenGL);
    gl_ = std::make_unique<ovktest::OffscreenGL>(format);
    ASSERT_TRUE(gl_->valid());
    ASSERT_EQ(GetParam().es, gl_->context().isOpenGLES());
    QOpenGLFunctions* f = gl_->context().functions();
    f->glGenTextures(1, &qtav_);
    f->glBindTexture(GL_TEXTURE_2D, qtav_);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    init_hw_surface_for_os::init_for_win(true);
    init_hw_surface_for_os::set_gles_render_mode(GetParam().kind == Kind::D3D11Stream);
  }
  void TearDown() override {
    init_hw_surface_for_os::set_gles_render_mode(false);
    if (!gl_ || !gl_->valid()) return;
    subject_.reset();
    d3d11_ = ovktest::D3D11TestDevice();
    d3d9_.Reset();
    gl_->context().functions()->glDeleteTextures(1, &qtav_);
    gl_.reset();
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount()) << "pbuffers left alive";
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "streams left alive";
    EXPECT_EQ(0, winsim::wglOpenDevices()) << "interop devices left open";
    EXPECT_EQ(0, winsim::wglRegisteredObjects()) << "objects left registered";
    EXPECT_EQ(baseline_, winsim::liveObjectCount()) << "simulated COM objects left alive";
    winsim::reset();
    winsim::egl::reset();
  }

  // The resource through the builder's slot, with a decoder frame of its API.
  void make() {
    const Row& row = GetParam();
    if (row.kind == Kind::D3D9Pbuffer || row.kind == Kind::D3D9Wgl) {
      d3d9_ = ovktest::makeD3D9Device();
      TxSurfaceInterop::D3D9SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d9Creator();
      d3d9::InteropResource* r = row.kind == Kind::D3D9Pbuffer ? b->createEGLInteropResource(d3d9_.Get())
                                                               : b->createGLInteropResource(d3d9_.Get());
      ASSERT_NE(nullptr, r);
      subject_ = std::make_unique<D3D9Subject>(
          r, ovktest::makeNV12Surface(d3d9_.Get(), kW, kH, ovktest::kYuvRed, ovktest::kYuvBlue), qtav_);
      return;
    }
    d3d11_ = ovktest::makeD3D11Device();
    TxSurfaceInterop::D3D11SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d11Creator();
    d3d11::InteropResource* r = row.kind == Kind::D3D11Wgl ? b->createGLInteropResource() : b->createEGLInteropResource();
    ASSERT_NE(nullptr, r);
    auto frames = ovktest::stream::makeDecoderFrames(d3d11_.device.Get(), kW, kH, false, 7, 2);
    auto s = std::make_unique<D3D11Subject>(r, d3d11_.device, frames, qtav_);
    EXPECT_EQ(row.formatNV12, s->textureFormat(DXGI_FORMAT_NV12));
    EXPECT_EQ(row.formatBGRA, s->textureFormat(DXGI_FORMAT_B8G8R8A8_UNORM));
    subject_ = std::move(s);
  }

  std::unique_ptr<ovktest::OffscreenGL> gl_;
  GLuint qtav_ = 0;
  long baseline_ = 0;
  ovktest::D3D11TestDevice d3d11_;
  ComPtr<IDirect3DDevice9> d3d9_;
  std::unique_ptr<Subject> subject_;
};

}  // namespace

TEST_P(InteropContract, SlotsHoldingAndClosingMarks) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(make());
  Subject& s = *subject_;
  EXPECT_EQ(std::string(row.type.name()), s.type().name()) << "the builder's slot";
  EXPECT_FALSE(s.holds()) << "nothing made before the first map";

  ASSERT_TRUE(s.map());
  EXPECT_EQ(row.holdsAfterMap, s.holds());
  EXPECT_TRUE(s.unmap());
  EXPECT_EQ(row.holdsAfterMap, s.holds()) << "unmap without a mark keeps everything";

  // UI closing: the EGL resources release at once (and once), the WGL ones hold nothing anyway.
  s.closeUi(true);
  EXPECT_FALSE(s.holds());
  s.closeUi(true);
  EXPECT_FALSE(s.holds());
  // A frame shown while the mark is still up: map builds again; unmap releases where the mark says so.
  ASSERT_TRUE(s.map());
  EXPECT_EQ(row.holdsAfterMap, s.holds());
  EXPECT_TRUE(s.unmap());
  EXPECT_EQ(row.holdsAfterMap && !row.unmapReleasesUnderUiMark, s.holds());
  s.closeUi(false);  // never releases
  ASSERT_TRUE(s.map());
  EXPECT_TRUE(s.unmap());
  EXPECT_EQ(row.holdsAfterMap, s.holds());

  // Closing: map and unmap as each resource defines them; a closing map never reports a failure.
  s.close();
  const bool mapped = s.map();
  EXPECT_EQ(row.mapsWhileClosing, mapped);
  s.unmap();
  // A closing map that fails releases; a closing unmap releases where the resource says so.
  EXPECT_EQ(mapped && row.holdsAfterMap && !row.unmapReleasesUnderClosingMark, s.holds());
  EXPECT_FALSE(s.mapFailed());
  subject_.reset();  // the destructor releases the rest, with the context current
}

INSTANTIATE_TEST_SUITE_P(FiveResources, InteropContract, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           std::string n;
                           for (const char* c = p.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });
