// The WGL_NV_DX_interop resources of Direct3D 11 and Direct3D 9 on a real desktop GL context: the
// textures they fill (read back), their edge cases, and every WGL and Direct3D call they make
// failed once in turn.
#include <gtest/gtest.h>

// Runs the Direct3D 11 and Direct3D 9 share resources against a simulated Windows driver, while
// the textures they fill belong to a real GL context and are read back from it. The fixture
// supplies that context, two small GL textures and the simulation's starting object count, and
// compares the counts again once a test body has released its devices and resources. Tests follow
// one cycle: make a device and a picture with known halves, map it into a GL texture, inspect the
// pixels or the simulation's records, unmap. The failure tests arm a fault only after the picture
// exists, so that it lands in map or unmap and not in the setup.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <QOpenGLContext>

#include <memory>
#include <string>
#include <vector>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/txsurfaceinterop.h>
#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"
#include "d3d9testdevice.h"
#include "glcontextkind.h"
#include "glpixels.h"
#include "glresolver.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "surfaceinterop.h"
#include "wglinterop.h"
#include "qtmessages.h"

using Microsoft::WRL::ComPtr;
using ovktest::kYuvBlue;
using ovktest::kYuvRed;
using ovktest::QtMessages;

namespace {

// Shared setup plus a leak check. Locals of a test body are destroyed before TearDown runs, so a
// resource held in a local has already had its destructor's chance to give back handles when the
// counts are compared.
class WglResources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
    winsim::reset();
    // Taken straight after the reset and before the test makes any device, so TearDown can demand
    // exactly this number again.
    baseline_ = winsim::liveObjectCount();
    ASSERT_TRUE(gl_.valid());
    init_hw_surface_for_os::init_for_win(true);
    glGenTextures(2, tex_);
    for (GLuint t : tex_) {
      glBindTexture(GL_TEXTURE_2D, t);
      // The 2 x 2 storage is deliberately unlike any frame size used here: a width of 64 or 1279
      // read back later can only come from the sharing.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped. In that case no textures were generated
    // and no baseline was taken, so there is nothing to compare.
    if (ovktest::wantsGles()) return;
    // Needs the fixture's context to be current; a test that makes another one current has to
    // switch back before it ends.
    glDeleteTextures(2, tex_);
    EXPECT_EQ(winsim::wglOpenDevices(), 0) << "interop device left open";
    EXPECT_EQ(winsim::wglRegisteredObjects(), 0) << "object left registered";
    // Handles whose release failed are counted outside the resources, so they would still show
    // here after their resource is gone.
    EXPECT_EQ(ovk::interop::wglHandlesAwaitingRelease(), 0) << "interop handles waiting for their release";
    EXPECT_EQ(winsim::liveObjectCount(), baseline_) << "simulated objects left alive";
    winsim::reset();
  }
  // The creator returns a raw pointer that the unique_ptr takes over. The device is not a creation
  // argument as it is for Direct3D 9: it is set as a field and must be there before the first map
  // that is meant to succeed.
  std::unique_ptr<d3d11::InteropResource> d3d11Resource(ID3D11Device* device) {
    std::unique_ptr<d3d11::InteropResource> r(TxSurfaceInterop::d3d11Creator()->createGLInteropResource());
    r->d3ddev = device;
    return r;
  }
  std::unique_ptr<d3d9::InteropResource> d3d9Resource(IDirect3DDevice9* device) {
    return std::unique_ptr<d3d9::InteropResource>(TxSurfaceInterop::d3d9Creator()->createGLInteropResource(device));
  }
  // A decoder texture array of two NV12 slices of w x h, slice 1 red on the left, blue on the right.
  static ComPtr<ID3D11Texture2D> decoderArray(ID3D11Device* device, UINT w, UINT h, bool sampleable = false) {
    // One mip level, two slices, no multisampling. Without the shader-resource bind the texture
    // cannot be sampled directly, which sends the resource down its copying path.
    D3D11_TEXTURE2D_DESC d{w, h, 1, 2, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                           D3D11_BIND_DECODER | (sampleable ? UINT(D3D11_BIND_SHADER_RESOURCE) : 0u), 0, 0};
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(S_OK, device->CreateTexture2D(&d, nullptr, t.GetAddressOf()));
    // NV12 has one luma byte per pixel, then half as many rows of interleaved U and V bytes. A row
    // is w bytes in both planes: 64 x 32 gives 2048 luma and 1024 chroma bytes. Width and height
    // must be even.
    std::vector<uint8_t> luma(size_t(w) * h), chroma(size_t(w) * (h / 2));
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x) luma[y * w + x] = x < w / 2 ? kYuvRed.y : kYuvBlue.y;
    for (UINT y = 0; y < h / 2; ++y)
      for (UINT x = 0; x < w; x += 2) {
        // x steps over byte pairs, U first and V second. At w = 64 the pairs 0 to 15 (bytes 0 to
        // 31) are red and the pairs 16 to 31 are blue, matching the luma split at x = 32.
        chroma[y * w + x] = x < w / 2 ? kYuvRed.u : kYuvBlue.u;
        chroma[y * w + x + 1] = x < w / 2 ? kYuvRed.v : kYuvBlue.v;
      }
    // Only slice 1 gets the picture, so a resource that ignored the slice index and read slice 0
    // would fail the pixel checks.
    EXPECT_TRUE(winsim::writeTexturePlane(t.Get(), 1, 0, luma.data(), w));
    EXPECT_TRUE(winsim::writeTexturePlane(t.Get(), 1, 1, chroma.data(), w));
    return t;
  }
  // Reads level 0 of a texture as tightly packed bytes and reports its size through w and h, which
  // must not be null. It leaves texture binding 0 and a pack alignment of 1 behind.
  static std::vector<uint8_t> read(GLuint t, GLenum format, int channels, int* w, int* h) {
    glBindTexture(GL_TEXTURE_2D, t);
    // The size is asked of GL instead of being passed in, because map gives the texture new
    // storage of the frame's size.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, h);
    std::vector<uint8_t> px(size_t(*w) * *h * channels);
    // GL pads rows to 4 bytes by default. A one-channel row of 6 pixels would then take 8 bytes,
    // running past the vector and shifting every index computed from the width.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return px;
  }
  // A member, so the context exists before SetUp generates textures and outlives their deletion in
  // TearDown.
  ovktest::OffscreenGL gl_;
  GLuint tex_[2] = {0, 0};
  long baseline_ = 0;
};

}  // namespace

// Each plane is drawn on the decoder's device into a texture of the plane's format (a copy cannot
// change NV12 into R8 or R8G8): through views of the decoder texture when it may be sampled, else
// of a same-format copy of the slice.
TEST_F(WglResources, D3D11PlanesAreDrawnAndSharedIntoQtAVsTextures) {
  for (bool sampleable : {false, true}) {
    SCOPED_TRACE(sampleable ? "decoder texture with a shader-resource bind" : "decoder-only texture");
    ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
    ComPtr<ID3D11Texture2D> frame = decoderArray(d.device.Get(), 64, 32, sampleable);
    auto r = d3d11Resource(d.device.Get());
    GLuint t0 = tex_[0], t1 = tex_[1];
    ASSERT_TRUE(r->map(frame, 1, &t0, 64, 32, 0));
    ASSERT_TRUE(r->map(frame, 1, &t1, 64, 32, 1));
    EXPECT_EQ(t0, tex_[0]);  // QtAV's textures are filled, not replaced
    EXPECT_EQ(t1, tex_[1]);
    const std::vector<D3D11_TEXTURE2D_DESC> made = winsim::createdTextures(d.device.Get());
    std::vector<D3D11_TEXTURE2D_DESC> planes, copies;
    // Starts at 1 because record 0 is the decoder texture made by the test itself. What remains is
    // sorted by format: NV12 is a copy of the slice, anything else a plane's draw target.
    for (size_t i = 1; i < made.size(); ++i) (made[i].Format == DXGI_FORMAT_NV12 ? copies : planes).push_back(made[i]);
    ASSERT_EQ(planes.size(), 2u);  // one per plane of the frame size
    EXPECT_EQ(copies.size(), sampleable ? 0u : 1u);
    EXPECT_EQ(planes[0].Format, DXGI_FORMAT_R8_UNORM);
    EXPECT_EQ(planes[1].Format, DXGI_FORMAT_R8G8_UNORM);
    EXPECT_EQ(planes[1].Width, 64u);
    // The chroma target has the full frame size although the plane holds only 32 x 16 pairs, so a
    // reader of this texture must confine itself to the top-left quarter.
    EXPECT_EQ(planes[1].Height, 32u);
    EXPECT_EQ(planes[1].MiscFlags, UINT(D3D11_RESOURCE_MISC_SHARED));
    int w = 0, h = 0;
    std::vector<uint8_t> y = read(tex_[0], GL_RED, 1, &w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(y[5], kYuvRed.y);
    EXPECT_EQ(y[31 * 64 + 63], kYuvBlue.y);
    std::vector<uint8_t> uv = read(tex_[1], GL_RG, 2, &w, &h);
    EXPECT_EQ(w, 64);
    // The slice's chroma plane, 32 pairs per row for 16 rows, in the top-left corner.
    EXPECT_EQ(uv[0], kYuvRed.u);
    EXPECT_EQ(uv[1], kYuvRed.v);
    // Row 15 is the last chroma row. Pair 15 is the last red one, pair 16 the first blue one and
    // pair 31 the last of the row; the index counts 64 pairs per row because the texture is 64
    // wide, times 2 bytes.
    EXPECT_EQ(uv[(15 * 64 + 15) * 2], kYuvRed.u);
    EXPECT_EQ(uv[(15 * 64 + 16) * 2], kYuvBlue.u);
    EXPECT_EQ(uv[(15 * 64 + 31) * 2], kYuvBlue.u);
    EXPECT_EQ(uv[(15 * 64 + 31) * 2 + 1], kYuvBlue.v);
    // map returns with its object still locked, one per plane, which is what lets GL read the
    // textures here. The lock ends in unmap.
    EXPECT_EQ(winsim::wglLockedObjects(), 2);
    EXPECT_TRUE(r->unmap(tex_[0]));
    // Both planes use one interop device, and it closes only with the last plane's unmap.
    EXPECT_EQ(winsim::wglOpenDevices(), 1);  // the chroma plane is still shared
    EXPECT_TRUE(r->unmap(tex_[1]));
    EXPECT_EQ(winsim::wglOpenDevices(), 0);

    // Same size again: no new textures. Another size after both planes exist: both dropped, the
    // new plane's texture made.
    const size_t before = winsim::createdTextures(d.device.Get()).size();
    ASSERT_TRUE(r->map(frame, 1, &t0, 64, 32, 0));
    EXPECT_TRUE(r->unmap(t0));
    EXPECT_EQ(winsim::createdTextures(d.device.Get()).size(), before);
    // The next frame of that size shows its own picture: the textures kept from the last frame
    // (the draw's, the one GL got at the lock) take the new texels.
    {
      // Only luma changes. Pixel 5 was red in the previous frame, so a blue value there proves
      // that the kept textures were redrawn and shared again rather than left with old content.
      const std::vector<uint8_t> blue(64u * 32u, kYuvBlue.y);
      ASSERT_TRUE(winsim::writeTexturePlane(frame.Get(), 1, 0, blue.data(), 64));
      ASSERT_TRUE(r->map(frame, 1, &t0, 64, 32, 0));
      EXPECT_TRUE(r->unmap(t0));
      y = read(tex_[0], GL_RED, 1, &w, &h);
      EXPECT_EQ(w, 64);
      EXPECT_EQ(y[5], kYuvBlue.y);
      EXPECT_EQ(y[31 * 64 + 63], kYuvBlue.y);
      std::vector<uint8_t> halves(64u * 32u);
      // Puts the red and blue halves back, since the crop check below depends on them.
      for (size_t i = 0; i < halves.size(); ++i) halves[i] = i % 64 < 32 ? kYuvRed.y : kYuvBlue.y;
      ASSERT_TRUE(winsim::writeTexturePlane(frame.Get(), 1, 0, halves.data(), 64));
    }
    ASSERT_TRUE(r->map(frame, 1, &t0, 32, 16, 0));
    EXPECT_TRUE(r->unmap(t0));
    const std::vector<D3D11_TEXTURE2D_DESC> after = winsim::createdTextures(d.device.Get());
    // Exactly one more: the luma target at the new size. On the decoder-only pass this also shows
    // that the copy of the slice is not rebuilt when only the visible size changes.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().Width, 32u);
    EXPECT_EQ(after.back().Format, DXGI_FORMAT_R8_UNORM);
    // The smaller frame is the visible top-left part of the same slice.
    y = read(tex_[0], GL_RED, 1, &w, &h);
    EXPECT_EQ(w, 32);
    // Column 31 is the last red column of the 64-wide slice. Had the draw scaled the whole slice
    // down to 32 columns, this pixel would be blue.
    EXPECT_EQ(y[31], kYuvRed.y);
    EXPECT_FALSE(r->surface_map_failed());
  }
}

TEST_F(WglResources, D3D11EdgeCases) {
  // No device yet: the format lookup and an unmap without a map must work without one.
  auto r = d3d11Resource(nullptr);
  const struct {
    DXGI_FORMAT format;
    int code;
  } formats[] = {{DXGI_FORMAT_NV12, 23}, {DXGI_FORMAT_P010, 35}, {DXGI_FORMAT_P016, 44}, {DXGI_FORMAT_B8G8R8A8_UNORM, -1}};
  for (const auto& f : formats) EXPECT_EQ(r->textureFormat(f.format), f.code) << f.format;
  EXPECT_FALSE(r->holdsGLResources());
  EXPECT_FALSE(r->unmap(tex_[0]));  // never mapped

  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frame = decoderArray(d.device.Get(), 16, 8);
  r->d3ddev = d.device;
  // Once closing has started, map returns false before making anything, and this does not count as
  // a failure that ends the stream's interop.
  r->set_is_starting_close();
  GLuint t = tex_[0];
  EXPECT_FALSE(r->map(frame, 1, &t, 16, 8, 0));
  EXPECT_FALSE(r->surface_map_failed());
  // The one texture is the decoder array made by the test.
  EXPECT_EQ(winsim::createdTextures(d.device.Get()).size(), 1u);  // nothing made
}

TEST_F(WglResources, D3D9SurfaceIsStretchedIntoARenderTargetSharedIntoQtAVsTexture) {
  ComPtr<IDirect3DDevice9> dev = ovktest::makeD3D9Device();
  ComPtr<IDirect3DSurface9> frame = ovktest::makeNV12Surface(dev.Get(), 1280, 720, kYuvRed, kYuvBlue);
  auto r = d3d9Resource(dev.Get());
  GLuint t = tex_[0];
  // Odd on purpose, and one less than the surface in each direction, to exercise the rounding of
  // the source rectangle.
  ASSERT_TRUE(r->map(frame.Get(), &t, 1279, 719, 0));
  EXPECT_EQ(t, tex_[0]);
  const std::vector<winsim::StretchRecord> s = winsim::stretches(dev.Get());
  ASSERT_EQ(s.size(), 1u);
  // 1279 and 719 are rounded down to even numbers, while the render target keeps the requested
  // 1279 x 719. With no destination rectangle the stretch fills the whole target.
  EXPECT_EQ(s[0].source.right, 1278);  // even source rectangle
  EXPECT_EQ(s[0].source.bottom, 718);
  EXPECT_FALSE(s[0].hasDest);
  const std::vector<winsim::D3D9TextureRecord> made = winsim::createdTextures(dev.Get());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].width, 1279u);
  EXPECT_EQ(made[0].usage, DWORD(D3DUSAGE_RENDERTARGET));
  EXPECT_EQ(made[0].format, gl_.context().format().hasAlpha() ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8);
  EXPECT_TRUE(made[0].shared);
  int w = 0, h = 0;
  std::vector<uint8_t> px = read(tex_[0], GL_RGBA, 4, &w, &h);
  EXPECT_EQ(w, 1279);
  // Picks one pixel out of the RGBA bytes and drops alpha. It refers to px and w, so it is valid
  // only after the read.
  auto at = [&](int x, int y) { return ostrel::Rgb{px[(y * w + x) * 4], px[(y * w + x) * 4 + 1], px[(y * w + x) * 4 + 2]}; };
  // The differences from pure red, or pure blue below, are summed over the three channels; 6
  // leaves room for rounding in the YUV to RGB conversion.
  EXPECT_LE(std::abs(at(10, 10).r - 255) + at(10, 10).g + at(10, 10).b, 6);
  EXPECT_LE(at(1270, 700).r + at(1270, 700).g + std::abs(at(1270, 700).b - 255), 6);
  EXPECT_TRUE(r->unmap(t));
  EXPECT_FALSE(r->unmap(t));  // nothing registered any more
  // The same size builds nothing new; closing makes map fail quietly and drop the texture.
  ASSERT_TRUE(r->map(frame.Get(), &t, 1279, 719, 0));
  EXPECT_TRUE(r->unmap(t));
  EXPECT_EQ(winsim::createdTextures(dev.Get()).size(), 1u);
  r->set_is_starting_close();
  EXPECT_FALSE(r->map(frame.Get(), &t, 1279, 719, 0));
  EXPECT_FALSE(r->surface_map_failed());
}

TEST_F(WglResources, D3D9PicksTheTargetFormatByTheContextsAlpha) {
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha);
    QSurfaceFormat f = QSurfaceFormat::defaultFormat();
    f.setAlphaBufferSize(alpha ? 8 : 0);
    // Becomes the current context, and the resource takes the format from it. Everything that
    // follows in the loop, the GL texture included, belongs to this context and not to the
    // fixture's.
    ovktest::OffscreenGL other(f);
    ASSERT_TRUE(other.valid());
    ComPtr<IDirect3DDevice9> dev = ovktest::makeD3D9Device();
    ComPtr<IDirect3DSurface9> frame = ovktest::makeNV12Surface(dev.Get(), 16, 8, kYuvRed, kYuvRed);
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    {
      // The inner scope destroys the resource before its GL texture is deleted and while this
      // context still exists.
      auto r = d3d9Resource(dev.Get());
      ASSERT_TRUE(r->map(frame.Get(), &t, 16, 8, 0));
      EXPECT_TRUE(r->unmap(t));
    }
    glDeleteTextures(1, &t);
    // Compared with the format the context really got, because a requested alpha size is only a
    // wish that the platform may not grant.
    EXPECT_EQ(winsim::createdTextures(dev.Get()).at(0).format,
              other.context().format().hasAlpha() ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8);
  }
  // The loop's contexts are gone by now, and TearDown deletes textures of the fixture's context.
  ASSERT_TRUE(gl_.context().makeCurrent(gl_.context().surface()));
}

// Each call the resources make, failed once: the message, map's result, the map-failure report
// only where the failure cannot pass on retry (the extension's error lists: a device or object the
// driver does not support), nothing left behind, and the next frame maps again.
TEST_F(WglResources, EveryCallFailedOnceInTurn) {
  // One row per injected failure. value is an HRESULT for the Direct3D calls and a Win32 error
  // code for the wgl ones; message is the text that must be logged exactly once.
  struct Case {
    bool d3d9;
    const char* call;
    HRESULT value;
    const char* message;
    bool mapResult;
    bool reportsMapFailure;
  };
  // The call decides along with the code: ERROR_INVALID_DATA is final when registering an object
  // but may pass when changing its access, and opening the device is final only with
  // ERROR_NOT_SUPPORTED. A failed wglDXSetResourceShareHandleNV is the one case that is logged
  // while map still succeeds.
  const Case cases[] = {
      {false, "ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, "D3D11GL Interop error@", false, true},
      {false, "wglDXOpenDeviceNV", ERROR_OPEN_FAILED, "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL", false, false},
      {false, "wglDXOpenDeviceNV", ERROR_NOT_SUPPORTED, "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL", false, true},
      {false, "wglDXRegisterObjectNV", ERROR_INVALID_DATA, "(interop_obj[plane] = gl().DXRegisterObjectNV(", false, true},
      {false, "wglDXRegisterObjectNV", ERROR_OPEN_FAILED, "(interop_obj[plane] = gl().DXRegisterObjectNV(", false, false},
      {false, "wglDXLockObjectsNV", ERROR_LOCK_FAILED, "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])", false, false},
      {false, "wglDXLockObjectsNV", ERROR_BUSY, "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])", false, false},
      {false, "wglDXObjectAccessNV", ERROR_INVALID_DATA, "gl().DXObjectAccessNV(interop_obj[plane], WGL_ACCESS_READ_ONLY_NV)", false, false},
      {true, "IDirect3DDevice9::CreateTexture", D3DERR_OUTOFVIDEOMEMORY, "D3D9GL Interop error@", false, true},
      {true, "IDirect3DTexture9::GetSurfaceLevel", D3DERR_INVALIDCALL, "dx_texture->GetSurfaceLevel(0", false, true},
      {true, "wglDXSetResourceShareHandleNV", ERROR_INVALID_DATA, "gl().DXSetResourceShareHandleNV(dx_surface.Get(), share_handle)", true, false},
      {true, "wglDXOpenDeviceNV", ERROR_OPEN_FAILED, "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL", false, false},
      {true, "wglDXOpenDeviceNV", ERROR_NOT_SUPPORTED, "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL", false, true},
      {true, "wglDXRegisterObjectNV", ERROR_INVALID_DATA, "(interop_obj = gl().DXRegisterObjectNV(", false, true},
      {true, "IDirect3DDevice9::StretchRect", D3DERR_INVALIDCALL, "d3ddev->StretchRect(surface, &src, dx_surface.Get(), 0, D3DTEXF_NONE)", false, false},
      {true, "wglDXLockObjectsNV", ERROR_LOCK_FAILED, "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj)", false, false},
      {true, "wglDXObjectAccessNV", ERROR_INVALID_DATA, "gl().DXObjectAccessNV(interop_obj, WGL_ACCESS_READ_ONLY_NV)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.value));
    QtMessages messages;
    ovktest::LogCapture log;
    bool mapped = false;
    bool failedReported = false;
    bool again = false;
    if (c.d3d9) {
      ComPtr<IDirect3DDevice9> dev = ovktest::makeD3D9Device();
      ComPtr<IDirect3DSurface9> frame = ovktest::makeNV12Surface(dev.Get(), 16, 8, kYuvRed, kYuvRed);
      auto r = d3d9Resource(dev.Get());
      GLuint t = tex_[0];
      // Armed after the device, surface and resource exist. In the Direct3D 11 branch the order
      // matters most: decoderArray calls CreateTexture2D too and would use up the fault meant for
      // map.
      winsim::failCall(c.call, c.value);
      mapped = r->map(frame.Get(), &t, 16, 8, 0);
      if (mapped) r->unmap(t);
      // Read before the second map, so that it describes the failed attempt alone.
      failedReported = r->surface_map_failed();
      // The fault is spent, so the same resource must map again, even in the rows where it has
      // just reported the failure.
      again = r->map(frame.Get(), &t, 16, 8, 0) && r->unmap(t);
    } else {
      ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
      ComPtr<ID3D11Texture2D> frame = decoderArray(d.device.Get(), 16, 8);
      auto r = d3d11Resource(d.device.Get());
      GLuint t = tex_[0];
      winsim::failCall(c.call, c.value);
      mapped = r->map(frame, 1, &t, 16, 8, 0);
      if (mapped) r->unmap(t);
      failedReported = r->surface_map_failed();
      again = r->map(frame, 1, &t, 16, 8, 0) && r->unmap(t);
    }
    // Proves that map really reached the call; otherwise a row expecting success could pass
    // without testing anything.
    EXPECT_EQ(winsim::faultsDelivered(c.call), 1);
    EXPECT_EQ(mapped, c.mapResult);
    EXPECT_EQ(failedReported, c.reportsMapFailure);
    // A reported failure says why in one line.
    EXPECT_EQ(log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends"), c.reportsMapFailure ? 1 : 0)
        << log.dump();
    EXPECT_EQ(QtMessages::count(c.message), 1) << QtMessages::text();
    // True for names that begin with wgl; those failures also log the WGL error itself, which
    // Direct3D calls do not have.
    if (std::string(c.call).rfind("wgl", 0) == 0) {
      EXPECT_EQ(QtMessages::count("WGL error"), 1) << QtMessages::text();
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(winsim::wglOpenDevices(), 0);
    EXPECT_EQ(winsim::wglRegisteredObjects(), 0);
    // Keeps a fault that was not delivered from reaching the next row.
    winsim::clearFaults();
  }
}

// A failure that may pass on the next frame is retried; only a run of them ends the interop, once.
TEST_F(WglResources, TransientFailuresFallBackOnlyAfterARunOfThem) {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frame = decoderArray(d.device.Get(), 16, 8);
  auto r = d3d11Resource(d.device.Get());
  GLuint t = tex_[0];
  ovktest::LogCapture log;
  QtMessages messages;
  // One failure short of the limit. With a limit of 3, two maps fail unreported and the third
  // succeeds because the armed faults are used up.
  winsim::failCall("wglDXLockObjectsNV", ERROR_BUSY, ovk::interop::kTransientMapFailuresBeforeFallback - 1);
  for (int i = 0; i < ovk::interop::kTransientMapFailuresBeforeFallback - 1; ++i) EXPECT_FALSE(r->map(frame, 1, &t, 16, 8, 0));
  EXPECT_FALSE(r->surface_map_failed());
  ASSERT_TRUE(r->map(frame, 1, &t, 16, 8, 0));  // a success ends the run
  EXPECT_TRUE(r->unmap(t));
  // A count of -1 keeps the call failing until clearFaults.
  winsim::failCall("wglDXLockObjectsNV", ERROR_BUSY, -1);
  // Two maps beyond the limit, 5 with a limit of 3, so that a report repeated for each further
  // failure would show up as more than one log line.
  for (int i = 0; i < ovk::interop::kTransientMapFailuresBeforeFallback + 2; ++i) EXPECT_FALSE(r->map(frame, 1, &t, 16, 8, 0));
  EXPECT_TRUE(r->surface_map_failed());
  EXPECT_EQ(log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends"), 1) << log.dump();
  winsim::clearFaults();
  // The resource is still alive here, so it is each failed map, not the destructor, that has to
  // unregister its object.
  EXPECT_EQ(winsim::wglRegisteredObjects(), 0);
}

// A failed unlock in unmap keeps the object registered (unmap false); the next unmap gives it back.
TEST_F(WglResources, UnmapFailuresAreReportedAndNothingStaysBehind) {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frame = decoderArray(d.device.Get(), 16, 8);
  auto r = d3d11Resource(d.device.Get());
  GLuint t = tex_[0];
  QtMessages messages;
  ASSERT_TRUE(r->map(frame, 1, &t, 16, 8, 0));
  winsim::failCall("wglDXUnlockObjectsNV", ERROR_NOT_LOCKED);
  EXPECT_FALSE(r->unmap(t));
  EXPECT_EQ(QtMessages::count("gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane])"), 1);
  EXPECT_EQ(winsim::wglRegisteredObjects(), 1);
  // The injected failure was delivered once, so this call unlocks and unregisters the object that
  // the first one had to keep.
  EXPECT_TRUE(r->unmap(t));
  winsim::clearFaults();
}

// A handle whose release failed is kept, not forgotten: the next map gives it back, or the
// resource's destruction does.
TEST_F(WglResources, AFailedReleaseIsRetriedAtTheNextMapOrAtTeardown) {
  struct Case {
    bool d3d9;
    const char* call;
    DWORD error;
    // An object that stays registered keeps its device open too, which makes 2 handles; if only
    // closing the device fails, the object is already gone and 1 is left.
    long waiting;  // handles held after the failed unmap
    bool destroyNext;
  };
  const Case cases[] = {
      {false, "wglDXUnregisterObjectNV", ERROR_INVALID_DATA, 2, false},  // the object, and its device with it
      {false, "wglDXCloseDeviceNV", ERROR_BUSY, 1, false},
      {false, "wglDXUnregisterObjectNV", ERROR_INVALID_DATA, 2, true},
      {true, "wglDXUnregisterObjectNV", ERROR_INVALID_DATA, 2, false},
      {true, "wglDXCloseDeviceNV", ERROR_BUSY, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.d3d9 ? " d3d9" : " d3d11") + (c.destroyNext ? " teardown" : " next map"));
    QtMessages messages;
    GLuint t = tex_[0];
    ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
    ComPtr<ID3D11Texture2D> frame11 = decoderArray(d.device.Get(), 16, 8);
    ComPtr<IDirect3DDevice9> dev9 = ovktest::makeD3D9Device();
    ComPtr<IDirect3DSurface9> frame9 = ovktest::makeNV12Surface(dev9.Get(), 16, 8, kYuvRed, kYuvRed);
    // Only the resource under test is created; the other pointer stays null, and the two lambdas
    // below choose by the same flag.
    std::unique_ptr<d3d11::InteropResource> r11 = c.d3d9 ? nullptr : d3d11Resource(d.device.Get());
    std::unique_ptr<d3d9::InteropResource> r9 = c.d3d9 ? d3d9Resource(dev9.Get()) : nullptr;
    auto map = [&] { return c.d3d9 ? r9->map(frame9.Get(), &t, 16, 8, 0) : r11->map(frame11, 1, &t, 16, 8, 0); };
    auto unmap = [&] { return c.d3d9 ? r9->unmap(t) : r11->unmap(t); };
    ASSERT_TRUE(map());
    // Armed after map, so the failure hits the release inside unmap.
    winsim::failCall(c.call, HRESULT(c.error));
    EXPECT_TRUE(unmap());  // the frame is done with; the handle waits
    EXPECT_EQ(QtMessages::count("WGL error"), 1) << QtMessages::text();
    EXPECT_EQ(ovk::interop::wglHandlesAwaitingRelease(), c.waiting);
    // In every row the device is still open, either because its own close failed or because its
    // object could not be unregistered.
    EXPECT_EQ(winsim::wglOpenDevices(), 1);
    if (c.destroyNext) {
      // One of the two is null and its reset does nothing. The other's destructor has to retry the
      // release, and since the fault is spent the retry succeeds.
      r11.reset();
      r9.reset();
    } else {
      ASSERT_TRUE(map());
      // A count of 2 would mean that map opened a new device without first giving back the waiting
      // one.
      EXPECT_EQ(winsim::wglOpenDevices(), 1);  // the old device closed, the new one open
      EXPECT_TRUE(unmap());
    }
    EXPECT_EQ(ovk::interop::wglHandlesAwaitingRelease(), 0);
    EXPECT_EQ(winsim::wglOpenDevices(), 0);
    EXPECT_EQ(winsim::wglRegisteredObjects(), 0);
    winsim::clearFaults();
  }
}
