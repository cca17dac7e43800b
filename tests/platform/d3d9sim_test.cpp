// The Direct3D 9 stand-in and WGL_NV_DX_interop: copies with colour conversion, COM rules, event
// queries held "not done", faults by call name, and the interop handing surfaces to real GL textures.
#include <gtest/gtest.h>

// Must come before the GL headers: glext.h looks at this macro when it is included and declares
// function prototypes beside the pointer types if it is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/wglext.h>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"
#include "d3d9testdevice.h"
#include "glcontextkind.h"
#include "glpixels.h"

using Microsoft::WRL::ComPtr;
using ovktest::kYuvBlue;
using ovktest::kYuvRed;

namespace {

// Gives a test a freshly reset simulator and its own Direct3D 9 device, then checks at the end
// that the count of live simulated objects is back where it started. The ComPtr locals of a test
// body are gone before TearDown runs, so a reference still held by then shows up as a leak.
class D3D9Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::reset();
    // Taken after the reset and before the device exists, so the device itself is among the
    // objects that must be gone at the end.
    baseline_ = winsim::liveObjectCount();
    device_ = ovktest::makeD3D9Device();
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    // The device has to be released before the count is compared, because the member would
    // otherwise live until the fixture is destroyed and be counted as a leak.
    device_.Reset();
    EXPECT_EQ(winsim::liveObjectCount(), baseline_) << "simulated objects leaked";
    winsim::reset();
  }
  // Creates a one-level render-target texture and returns its level 0. The local texture pointer
  // ends with this method; the surface keeps the texture alive. A failed creation is recorded as a
  // test failure and yields a null surface. Pass `share` to receive a share handle, or leave it
  // null for an unshared texture.
  ComPtr<IDirect3DSurface9> renderTarget(UINT w, UINT h, D3DFORMAT f, HANDLE* share = nullptr) {
    ComPtr<IDirect3DTexture9> tex;
    EXPECT_EQ(D3D_OK, device_->CreateTexture(w, h, 1, D3DUSAGE_RENDERTARGET, f, D3DPOOL_DEFAULT,
                                             tex.GetAddressOf(), share));
    ComPtr<IDirect3DSurface9> s;
    if (tex) {
      EXPECT_EQ(D3D_OK, tex->GetSurfaceLevel(0, s.GetAddressOf()));
    }
    return s;
  }
  // BGRA of one pixel of an RGB surface.
  static std::vector<int> bgra(IDirect3DSurface9* s, UINT x, UINT y) {
    const winsim::TextureMemory m = winsim::surfaceMemory(s);
    // Rows are stepped by the pitch the memory reports, not by width times 4, and a pixel takes 4
    // bytes: pixel (32, 0) starts at byte 128. The pointer looks into `m`, so the values are
    // copied out before `m` ends.
    const uint8_t* p = m.bytes.data() + size_t(y) * m.rowPitch + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  long baseline_ = 0;
  ComPtr<IDirect3DDevice9> device_;
};

::testing::AssertionResult bgraNear(const std::vector<int>& got, int r, int g, int b, int a) {
  // Callers pass r, g, b, a, while the surface bytes lie as B, G, R, A, so the wanted values are
  // reordered before the loop compares them by index.
  const int want[4] = {b, g, r, a};
  for (int i = 0; i < 4; ++i) {
    // The margin of 2 leaves room for rounding in the YUV to RGB conversion: 253 passes for a
    // wanted 255, 252 does not.
    if (std::abs(got[i] - want[i]) > 2)
      return ::testing::AssertionFailure() << "BGRA " << got[0] << "," << got[1] << "," << got[2] << "," << got[3];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Runs three accepted copies whose results depend on one another, then reads the simulator's
// record of them, then tries calls that must be refused. The source is red in its left half and
// blue in its right, so the samples at x = 31 and x = 32 pin down the exact edge between the
// halves.
TEST_F(D3D9Sim, StretchRectConvertsNV12ToRgbAndStretchesTheSourceRectangle) {
  ComPtr<IDirect3DSurface9> nv12 = ovktest::makeNV12Surface(device_.Get(), 64, 32, kYuvRed, kYuvBlue);
  ComPtr<IDirect3DSurface9> argb = renderTarget(64, 32, D3DFMT_A8R8G8B8);
  ComPtr<IDirect3DSurface9> xrgb = renderTarget(64, 32, D3DFMT_X8R8G8B8);

  const RECT all{0, 0, 64, 32};
  ASSERT_EQ(D3D_OK, device_->StretchRect(nv12.Get(), &all, argb.Get(), nullptr, D3DTEXF_NONE));
  EXPECT_TRUE(bgraNear(bgra(argb.Get(), 5, 5), 255, 0, 0, 255));
  EXPECT_TRUE(bgraNear(bgra(argb.Get(), 31, 31), 255, 0, 0, 255));
  EXPECT_TRUE(bgraNear(bgra(argb.Get(), 32, 0), 0, 0, 255, 255));
  EXPECT_TRUE(bgraNear(bgra(argb.Get(), 63, 31), 0, 0, 255, 255));

  // The left half stretched over the whole target; RGB to RGB copies keep the colour.
  const RECT left{0, 0, 32, 32};
  // 32 source columns fill 64 target columns, so target x = 63 comes from source column 31, which
  // is red. Had the source rectangle been ignored, that pixel would be blue.
  ASSERT_EQ(D3D_OK, device_->StretchRect(nv12.Get(), &left, xrgb.Get(), nullptr, D3DTEXF_LINEAR));
  EXPECT_TRUE(bgraNear(bgra(xrgb.Get(), 63, 31), 255, 0, 0, 255));
  const RECT right{32, 0, 64, 32};
  // `left` serves as the destination rectangle here. The blue right half of `argb` lands on x = 0
  // to 31 of `xrgb`, and x = 40 must keep the red of the copy before it.
  ASSERT_EQ(D3D_OK, device_->StretchRect(argb.Get(), &right, xrgb.Get(), &left, D3DTEXF_POINT));
  EXPECT_TRUE(bgraNear(bgra(xrgb.Get(), 0, 0), 0, 0, 255, 255));
  EXPECT_TRUE(bgraNear(bgra(xrgb.Get(), 40, 0), 255, 0, 0, 255));

  const std::vector<winsim::StretchRecord> r = winsim::stretches(device_.Get());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].hasSource);
  EXPECT_EQ(r[0].source.right, 64);
  // A null destination is recorded as absent, yet the recorded rectangle is filled in with the
  // target's full extent.
  EXPECT_FALSE(r[0].hasDest);
  EXPECT_EQ(r[0].dest.right, 64);  // the whole target
  EXPECT_EQ(r[1].filter, D3DTEXF_LINEAR);

  // Refused: odd YUV rectangles, rectangles outside, a non-render-target or YUV destination.
  const RECT odd{0, 0, 63, 31};
  const RECT outside{0, 0, 65, 32};
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->StretchRect(nv12.Get(), &odd, argb.Get(), nullptr, D3DTEXF_NONE));
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->StretchRect(nv12.Get(), &outside, argb.Get(), nullptr, D3DTEXF_NONE));
  ComPtr<IDirect3DSurface9> nv12b = ovktest::makeNV12Surface(device_.Get(), 64, 32, kYuvRed, kYuvRed);
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->StretchRect(argb.Get(), nullptr, nv12b.Get(), nullptr, D3DTEXF_NONE));
  // Source and destination are the same surface, which is refused even though its format and usage
  // are fine for a target.
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->StretchRect(argb.Get(), nullptr, argb.Get(), nullptr, D3DTEXF_NONE));
  // Refused calls add nothing to the record, so the three accepted copies are still all it holds.
  EXPECT_EQ(winsim::stretches(device_.Get()).size(), 3u);
}

TEST_F(D3D9Sim, TextureLevelsShareTheTexturesReferencesAndShareHandlesOpenInDirect3D11) {
  winsim::expectViolation("d3d9-lock-render-target");  // refused on purpose below
  HANDLE share = nullptr;
  ComPtr<IDirect3DTexture9> tex;
  ASSERT_EQ(D3D_OK, device_->CreateTexture(16, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                           tex.GetAddressOf(), &share));
  ASSERT_NE(share, nullptr);
  ComPtr<IDirect3DSurface9> level;
  ASSERT_EQ(D3D_OK, tex->GetSurfaceLevel(0, level.GetAddressOf()));
  // Texture and level share one reference count, so the two pointers held here, `tex` and `level`,
  // make 2.
  EXPECT_EQ(winsim::refCount(tex.Get()), 2u);
  ComPtr<IDirect3DTexture9> container;
  ASSERT_EQ(D3D_OK, level->GetContainer(__uuidof(IDirect3DTexture9), reinterpret_cast<void**>(container.GetAddressOf())));
  EXPECT_EQ(container.Get(), tex.Get());
  // GetContainer handed out a reference of its own. It has to go as well, so that after the next
  // line `level` alone holds the texture and the calls on it prove that it still exists.
  container.Reset();
  tex.Reset();  // the level keeps the texture alive
  D3DSURFACE_DESC d{};
  ASSERT_EQ(D3D_OK, level->GetDesc(&d));
  EXPECT_EQ(d.Width, 16u);
  EXPECT_EQ(d.Usage, DWORD(D3DUSAGE_RENDERTARGET));
  ComPtr<IDirect3DDevice9> owner;
  ASSERT_EQ(D3D_OK, level->GetDevice(owner.GetAddressOf()));
  EXPECT_EQ(owner.Get(), device_.Get());

  ComPtr<IDirect3DTexture9> wrong;
  // A level does not answer for its texture through QueryInterface; GetContainer above is the way
  // from one to the other.
  EXPECT_EQ(E_NOINTERFACE, level->QueryInterface(__uuidof(IDirect3DTexture9), reinterpret_cast<void**>(wrong.GetAddressOf())));

  // The four channels differ so that a swapped order would show. The fill is made on the Direct3D
  // 9 side and read through the texture opened in Direct3D 11, where ARGB (80, 10, 20, 30) in hex
  // must appear as the bytes 30, 20, 10, 80.
  ASSERT_EQ(D3D_OK, device_->ColorFill(level.Get(), nullptr, D3DCOLOR_ARGB(0x80, 0x10, 0x20, 0x30)));
  ovktest::D3D11TestDevice d11 = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> opened;
  ASSERT_EQ(S_OK, d11.device->OpenSharedResource(share, __uuidof(ID3D11Texture2D),
                                                 reinterpret_cast<void**>(opened.GetAddressOf())));
  D3D11_TEXTURE2D_DESC od{};
  opened->GetDesc(&od);
  EXPECT_EQ(od.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(od.Width, 16u);
  const winsim::TextureMemory m = winsim::textureMemory(opened.Get());
  ASSERT_GE(m.bytes.size(), 4u);
  EXPECT_EQ(std::vector<int>(m.bytes.begin(), m.bytes.begin() + 4), (std::vector<int>{0x30, 0x20, 0x10, 0x80}));

  // Creation rules the interop code meets.
  ComPtr<IDirect3DTexture9> t;
  // The error codes differ by cause: a format that cannot be a render target texture gives
  // D3DERR_NOTAVAILABLE, while a render target in system memory or a width of 0 gives
  // D3DERR_INVALIDCALL.
  EXPECT_EQ(D3DERR_NOTAVAILABLE, device_->CreateTexture(16, 8, 1, D3DUSAGE_RENDERTARGET, kD3DFmtNV12, D3DPOOL_DEFAULT, t.GetAddressOf(), nullptr));
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->CreateTexture(16, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, t.GetAddressOf(), nullptr));
  EXPECT_EQ(D3DERR_INVALIDCALL, device_->CreateTexture(0, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, t.GetAddressOf(), nullptr));
  D3DLOCKED_RECT lr{};
  EXPECT_EQ(D3DERR_INVALIDCALL, level->LockRect(&lr, nullptr, 0));  // render targets are not lockable
  const std::vector<winsim::D3D9TextureRecord> made = winsim::createdTextures(device_.Get());
  // The refused creations above leave no record, so the first texture is the one entry.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].shared);
  EXPECT_EQ(made[0].format, D3DFMT_A8R8G8B8);
}

TEST_F(D3D9Sim, EventQueriesCanBeHeldNotDoneForSomePolls) {
  struct Case {
    int hold;
    int polls;
    std::vector<HRESULT> answers;
  };
  // A hold of 0 answers done at the first poll, 3 gives three S_FALSE answers and then stays at
  // S_OK, and -1 is still not done after all four polls. `polls` equals the number of answers in
  // its row.
  const Case cases[] = {
      {0, 1, {S_OK}},
      {3, 5, {S_FALSE, S_FALSE, S_FALSE, S_OK, S_OK}},
      {-1, 4, {S_FALSE, S_FALSE, S_FALSE, S_FALSE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    winsim::holdQueries(device_.Get(), c.hold);
    ComPtr<IDirect3DQuery9> q;
    ASSERT_EQ(D3D_OK, device_->CreateQuery(D3DQUERYTYPE_EVENT, q.GetAddressOf()));
    ASSERT_EQ(D3D_OK, q->Issue(D3DISSUE_END));
    // The poll counter belongs to the device and runs on from case to case, so the test compares
    // the difference rather than the total.
    const int before = winsim::queryPolls(device_.Get());
    for (HRESULT want : c.answers) EXPECT_EQ(q->GetData(nullptr, 0, D3DGETDATA_FLUSH), want);
    EXPECT_EQ(winsim::queryPolls(device_.Get()) - before, c.polls);
  }
  EXPECT_EQ(D3DERR_NOTAVAILABLE, device_->CreateQuery(D3DQUERYTYPE_OCCLUSION, nullptr));
}

TEST_F(D3D9Sim, EveryNamedCallFailsOnceWhenAsked) {
  winsim::setGpuDelay(0);  // the query's second GetData answers done: the GPU's timing is another test's
  ComPtr<IDirect3DSurface9> nv12 = ovktest::makeNV12Surface(device_.Get(), 16, 8, kYuvRed, kYuvRed);
  ComPtr<IDirect3DTexture9> tex;
  ASSERT_EQ(D3D_OK, device_->CreateTexture(16, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                           tex.GetAddressOf(), nullptr));
  ComPtr<IDirect3DSurface9> rt;
  ASSERT_EQ(D3D_OK, tex->GetSurfaceLevel(0, rt.GetAddressOf()));
  ComPtr<IDirect3DQuery9> q;
  ASSERT_EQ(D3D_OK, device_->CreateQuery(D3DQUERYTYPE_EVENT, q.GetAddressOf()));
  struct Case {
    const char* call;
    std::function<HRESULT()> run;
  };
  // Every row is run twice, first to take the fault and then to succeed, so its arguments must be
  // valid ones. The Issue row stands before the GetData row: its second, successful run has issued
  // the query by the time GetData polls it.
  const Case cases[] = {
      {"IDirect3DDevice9::CreateTexture",
       [&] {
         ComPtr<IDirect3DTexture9> t;
         return device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, t.GetAddressOf(), nullptr);
       }},
      {"IDirect3DTexture9::GetSurfaceLevel",
       [&] {
         ComPtr<IDirect3DSurface9> s;
         return tex->GetSurfaceLevel(0, s.GetAddressOf());
       }},
      {"IDirect3DDevice9::StretchRect", [&] { return device_->StretchRect(nv12.Get(), nullptr, rt.Get(), nullptr, D3DTEXF_NONE); }},
      {"IDirect3DDevice9::CreateQuery",
       [&] {
         ComPtr<IDirect3DQuery9> qq;
         return device_->CreateQuery(D3DQUERYTYPE_EVENT, qq.GetAddressOf());
       }},
      {"IDirect3DQuery9::Issue", [&] { return q->Issue(D3DISSUE_END); }},
      {"IDirect3DQuery9::GetData", [&] { return q->GetData(nullptr, 0, D3DGETDATA_FLUSH); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    winsim::failCall(c.call, D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(c.run(), D3DERR_OUTOFVIDEOMEMORY);
    // The same call with the same arguments now succeeds, and the delivered count below stays at
    // 1, so the fault was used up by the first call.
    EXPECT_EQ(c.run(), D3D_OK);
    EXPECT_EQ(winsim::faultsDelivered(c.call), 1);
  }
  // Kept out of the table because Direct3DCreate9 returns an interface pointer and not an HRESULT:
  // its failure shows as null.
  winsim::failCall("Direct3DCreate9", E_FAIL);
  EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION), nullptr);
}

// --- WGL_NV_DX_interop, on a real desktop GL context ---

namespace {

// The entry points of the interop extension. wglEntries fills this struct by position, so the
// order of the members and the order of the names there must change together.
struct Wgl {
  PFNWGLDXSETRESOURCESHAREHANDLENVPROC setShareHandle;
  PFNWGLDXOPENDEVICENVPROC open;
  PFNWGLDXCLOSEDEVICENVPROC close;
  PFNWGLDXREGISTEROBJECTNVPROC registerObject;
  PFNWGLDXUNREGISTEROBJECTNVPROC unregisterObject;
  PFNWGLDXOBJECTACCESSNVPROC access;
  PFNWGLDXLOCKOBJECTSNVPROC lock;
  PFNWGLDXUNLOCKOBJECTSNVPROC unlock;
};

template <class F>
F entry(const char* name) {
  // The step through `void (*)()` makes this a cast between function pointers by way of a generic
  // type, which GCC accepts without a function-type warning. A name that WGL does not offer comes
  // back as null.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(wglGetProcAddress(name)));
}

Wgl wglEntries() {
  return {entry<PFNWGLDXSETRESOURCESHAREHANDLENVPROC>("wglDXSetResourceShareHandleNV"),
          entry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV"),
          entry<PFNWGLDXCLOSEDEVICENVPROC>("wglDXCloseDeviceNV"),
          entry<PFNWGLDXREGISTEROBJECTNVPROC>("wglDXRegisterObjectNV"),
          entry<PFNWGLDXUNREGISTEROBJECTNVPROC>("wglDXUnregisterObjectNV"),
          entry<PFNWGLDXOBJECTACCESSNVPROC>("wglDXObjectAccessNV"),
          entry<PFNWGLDXLOCKOBJECTSNVPROC>("wglDXLockObjectsNV"),
          entry<PFNWGLDXUNLOCKOBJECTSNVPROC>("wglDXUnlockObjectsNV")};
}

// Adds a desktop GL context, the interop entry points and two GL textures to the Direct3D 9
// fixture. `gl_` is built with the fixture, before SetUp looks up the entry points, because
// wglGetProcAddress needs a current context.
class WglDxInterop : public D3D9Sim {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the base fixture has made anything. GoogleTest still calls
    // TearDown afterwards, which is why TearDown starts with the same test and returns.
    if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
    D3D9Sim::SetUp();
    ASSERT_TRUE(gl_.valid());
    w_ = wglEntries();
    ASSERT_NE(w_.lock, nullptr);
    glGenTextures(2, tex_);
    for (GLuint t : tex_) {
      // glGenTextures merely reserves names; the first bind creates the texture objects. The 2 by
      // 2 storage differs from the surfaces registered later, so a size read back under a lock
      // shows whose memory is seen.
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void TearDown() override {
    if (ovktest::wantsGles()) return;
    glDeleteTextures(2, tex_);
    // Checked before the base fixture counts objects: a registration holds a reference on its
    // surface, so a forgotten one is named here first instead of appearing just as a leak.
    EXPECT_EQ(winsim::wglOpenDevices(), 0);
    EXPECT_EQ(winsim::wglRegisteredObjects(), 0);
    D3D9Sim::TearDown();
  }
  static std::vector<uint8_t> readTexture(GLuint t, GLenum format, int* w, int* h) {
    // The size is asked of GL, since a locked texture has the size of its surface and not the one
    // it was created with. The binding is left at 0 on return, so a caller that cares about the
    // current binding must look at it first.
    glBindTexture(GL_TEXTURE_2D, t);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, h);
    const int channels = format == GL_RG ? 2 : 4;
    std::vector<uint8_t> px(size_t(*w) * *h * channels);
    // Packs rows without padding so they fit the buffer computed above. With GL's default
    // alignment of 4, a row of three GL_RG pixels would take 8 bytes instead of 6.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return px;
  }
  ovktest::OffscreenGL gl_;
  Wgl w_{};
  GLuint tex_[2] = {0, 0};
};

}  // namespace

TEST_F(WglDxInterop, LockingHandsTheSurfaceToTheRegisteredTexture) {
  // Direct3D 9: a shared render target, as the decoder's consumers make it.
  HANDLE share = nullptr;
  ComPtr<IDirect3DSurface9> rt = renderTarget(6, 4, D3DFMT_A8R8G8B8, &share);
  ASSERT_EQ(D3D_OK, device_->ColorFill(rt.Get(), nullptr, D3DCOLOR_ARGB(0xff, 0xc0, 0x40, 0x20)));
  ASSERT_TRUE(w_.setShareHandle(rt.Get(), share));
  HANDLE dev = w_.open(device_.Get());
  ASSERT_NE(dev, nullptr);
  HANDLE obj = w_.registerObject(dev, rt.Get(), tex_[0], GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(winsim::refCount(rt.Get()), 2u);  // ours (the level counts with its texture) and the registration
  // Binds the other texture as a marker, so the query after the lock can tell whether locking
  // changed the caller's binding. That query must stay ahead of readTexture, which rebinds.
  glBindTexture(GL_TEXTURE_2D, tex_[1]);
  ASSERT_TRUE(w_.access(obj, WGL_ACCESS_READ_ONLY_NV));
  ASSERT_TRUE(w_.lock(dev, 1, &obj));
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(GLuint(bound), tex_[1]);  // the caller's binding is left alone
  int w = 0, h = 0;
  std::vector<uint8_t> px = readTexture(tex_[0], GL_RGBA, &w, &h);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  // The last pixel of the 6 by 4 texture, so the whole surface must have arrived. GL returns R, G,
  // B, A, hence c0, 40, 20 and then the alpha ff.
  EXPECT_EQ(std::vector<int>(px.end() - 4, px.end()), (std::vector<int>{0xc0, 0x40, 0x20, 0xff}));
  // The order matters: an object cannot be unregistered while locked, and a device cannot be
  // closed while objects are registered on it.
  ASSERT_TRUE(w_.unlock(dev, 1, &obj));
  ASSERT_TRUE(w_.unregisterObject(dev, obj));
  ASSERT_TRUE(w_.close(dev));

  // Direct3D 11: a plane texture, as the desktop-GL path copies each plane into one.
  ovktest::D3D11TestDevice d11 = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{4, 2, 1, 1, DXGI_FORMAT_R8G8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED};
  ComPtr<ID3D11Texture2D> plane;
  ASSERT_EQ(S_OK, d11.device->CreateTexture2D(&desc, nullptr, plane.GetAddressOf()));
  const uint8_t rg[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
  for (int y = 0; y < 2; ++y) {
    // The box reads left, top, front, right, bottom, back, so row y is (0, y, 0, 4, y + 1, 1). Its
    // source pitch is 8 bytes, 4 pixels of 2 bytes.
    const D3D11_BOX box{0, UINT(y), 0, 4, UINT(y + 1), 1};
    d11.context->UpdateSubresource(plane.Get(), 0, &box, rg[y], 8, 0);
  }
  dev = w_.open(d11.device.Get());
  ASSERT_NE(dev, nullptr);
  obj = w_.registerObject(dev, plane.Get(), tex_[1], GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(w_.lock(dev, 1, &obj));
  px = readTexture(tex_[1], GL_RG, &w, &h);
  EXPECT_EQ(w, 4);
  // Compares all 16 bytes in order, which also settles the height of 2 and shows that the rows are
  // not flipped.
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()),
            std::vector<uint8_t>(&rg[0][0], &rg[0][0] + 16));
  EXPECT_TRUE(w_.unlock(dev, 1, &obj));
  EXPECT_TRUE(w_.unregisterObject(dev, obj));
  EXPECT_TRUE(w_.close(dev));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(WglDxInterop, FailuresLeaveTheirCodeForGetLastError) {
  // Refused on purpose below.
  winsim::expectViolation("wgl-busy");
  winsim::expectViolation("wgl-not-locked");
  winsim::expectViolation("wgl-invalid-object");
  ComPtr<IDirect3DSurface9> rt = renderTarget(4, 4, D3DFMT_X8R8G8B8);
  ComPtr<IDirect3DSurface9> plain = ovktest::makeNV12Surface(device_.Get(), 4, 4, kYuvRed, kYuvRed);
  ComPtr<IDirect3DDevice9> other = ovktest::makeD3D9Device();
  ComPtr<IDirect3DTexture9> otherTex;
  ASSERT_EQ(D3D_OK, other->CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, otherTex.GetAddressOf(), nullptr));
  ComPtr<IDirect3DSurface9> foreign;
  ASSERT_EQ(D3D_OK, otherTex->GetSurfaceLevel(0, foreign.GetAddressOf()));

  // The address of a plain int plays a pointer that is no COM object; both opening a device and
  // registering an object must turn it down.
  int notADevice = 0;
  // Clears the code left by earlier calls, so the value read next comes from the call under test.
  SetLastError(0);
  EXPECT_EQ(w_.open(&notADevice), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  HANDLE dev = w_.open(device_.Get());
  ASSERT_NE(dev, nullptr);

  struct Refused {
    const char* what;
    void* object;
    GLuint name;
    GLenum type;
    DWORD error;
  };
  // A row spoils one thing and keeps the other arguments usable, so the error code can be laid to
  // that one cause. A bad or foreign object gives ERROR_INVALID_HANDLE; a wrong kind of surface,
  // GL name or GL type gives ERROR_INVALID_DATA.
  const Refused refused[] = {
      {"surface of another device", foreign.Get(), tex_[0], GL_TEXTURE_2D, ERROR_INVALID_HANDLE},
      {"not an object", &notADevice, tex_[0], GL_TEXTURE_2D, ERROR_INVALID_HANDLE},
      {"lockable surface", plain.Get(), tex_[0], GL_TEXTURE_2D, ERROR_INVALID_DATA},
      {"no GL texture of that name", rt.Get(), 9999, GL_TEXTURE_2D, ERROR_INVALID_DATA},
      {"renderbuffer", rt.Get(), tex_[0], GL_RENDERBUFFER, ERROR_INVALID_DATA},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    SetLastError(0);
    EXPECT_EQ(w_.registerObject(dev, r.object, r.name, r.type, WGL_ACCESS_READ_ONLY_NV), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }

  HANDLE obj = w_.registerObject(dev, rt.Get(), tex_[0], GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV);
  ASSERT_NE(obj, nullptr);
  // From here the object is walked through its states: unlocking needs a lock, a second lock or an
  // unregister during the lock is busy, and closing the device is busy until the object is
  // unregistered. The refused calls leave the state as it was, so the later steps still work.
  EXPECT_FALSE(w_.unlock(dev, 1, &obj));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
  ASSERT_TRUE(w_.lock(dev, 1, &obj));
  EXPECT_EQ(winsim::wglLockedObjects(), 1);
  EXPECT_FALSE(w_.lock(dev, 1, &obj));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  EXPECT_FALSE(w_.unregisterObject(dev, obj));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  ASSERT_TRUE(w_.unlock(dev, 1, &obj));
  EXPECT_FALSE(w_.close(dev));  // objects still registered on it
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));

  // Injected faults: the call fails once with the chosen code.
  winsim::failCall("wglDXLockObjectsNV", ERROR_LOCK_FAILED);
  EXPECT_FALSE(w_.lock(dev, 1, &obj));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_FAILED));
  // The injected failure must not leave the object half locked; otherwise the unregister further
  // down would be refused as busy.
  EXPECT_EQ(winsim::wglLockedObjects(), 0);
  winsim::failCall("wglDXOpenDeviceNV", ERROR_OPEN_FAILED);
  EXPECT_EQ(w_.open(device_.Get()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPEN_FAILED));

  EXPECT_FALSE(w_.setShareHandle(rt.Get(), reinterpret_cast<HANDLE>(0x7777)));  // not its handle
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
  EXPECT_TRUE(w_.unregisterObject(dev, obj));
  EXPECT_TRUE(w_.close(dev));
  // The handle was closed on the line before, so it no longer names an open device and the error
  // is ERROR_INVALID_DATA, not ERROR_BUSY.
  EXPECT_FALSE(w_.close(dev));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));

  // Without the extension in WGL's string there are no entry points.
  winsim::setWGLExtensions("WGL_ARB_extension_string");
  EXPECT_EQ(wglGetProcAddress("wglDXOpenDeviceNV"), nullptr);
  EXPECT_NE(wglGetProcAddress("wglGetExtensionsStringARB"), nullptr);
  // The string is replaced, not extended. The interop2 name by itself is enough to bring back the
  // entry point.
  winsim::setWGLExtensions("WGL_NV_DX_interop2");
  EXPECT_NE(wglGetProcAddress("wglDXOpenDeviceNV"), nullptr);
}

// The old road of the desktop-GL path, each NV12 plane copied into a texture of the plane's format
// (luma rows, then the chroma rows below them), breaks the runtime's copy rule: NV12 shares its
// format group with neither R8 nor R8G8, so both copies are dropped and reported.
TEST(D3D11PlaneCopy, NV12PlanesCopiedIntoR8AndR8G8TexturesAreDropped) {
  winsim::reset();
  winsim::expectViolation("copy-format");
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // Two array slices of 8 by 4, and slice 1 is the one written and copied, as with a decoder that
  // hands out slices of an array.
  D3D11_TEXTURE2D_DESC nd{8, 4, 1, 2, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> nv12;
  ASSERT_EQ(S_OK, d.device->CreateTexture2D(&nd, nullptr, nv12.GetAddressOf()));
  std::vector<uint8_t> luma(32), chroma(16);
  for (int i = 0; i < 32; ++i) luma[i] = uint8_t(i);
  for (int i = 0; i < 16; ++i) chroma[i] = uint8_t(100 + i);
  ASSERT_TRUE(winsim::writeTexturePlane(nv12.Get(), 1, 0, luma.data(), 8));
  ASSERT_TRUE(winsim::writeTexturePlane(nv12.Get(), 1, 1, chroma.data(), 8));
  auto make = [&](DXGI_FORMAT f) {
    D3D11_TEXTURE2D_DESC td{8, 4, 1, 1, f, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(S_OK, d.device->CreateTexture2D(&td, nullptr, t.GetAddressOf()));
    return t;
  };
  ComPtr<ID3D11Texture2D> y = make(DXGI_FORMAT_R8_UNORM), uv = make(DXGI_FORMAT_R8G8_UNORM);
  // The chroma box starts at row 4, right below the 4 luma rows, and ends at row 6 because chroma
  // has half the height. With one mip level, source subresource 1 in the copies is slice 1.
  const D3D11_BOX lumaBox{0, 0, 0, 8, 4, 1}, chromaBox{0, 4, 0, 8, 6, 1};
  d.context->CopySubresourceRegion(y.Get(), 0, 0, 0, 0, nv12.Get(), 1, &lumaBox);
  d.context->CopySubresourceRegion(uv.Get(), 0, 0, 0, 0, nv12.Get(), 1, &chromaBox);
  EXPECT_EQ(winsim::copyCount(d.context.Get()), 0);
  EXPECT_EQ(winsim::ignoredCallCount(d.context.Get()), 2);
  const winsim::TextureMemory ym = winsim::textureMemory(y.Get()), uvm = winsim::textureMemory(uv.Get());
  // Looks at the last luma pixel, whose source value is 31. The first one is 0 in the source as
  // well and could not tell a dropped copy from one that worked. The first chroma byte would be
  // 100.
  EXPECT_EQ(ym.bytes[ym.rowPitch * 3 + 7], 0);
  EXPECT_EQ(uvm.bytes[0], 0);
  int reported = 0;
  // Counts by rule name, so another kind of violation would not change the result. Announcing the
  // rule at the top does not keep it out of this list.
  for (const winsim::Violation& v : winsim::violations()) reported += v.rule == "copy-format" ? 1 : 0;
  EXPECT_EQ(reported, 2);
}
