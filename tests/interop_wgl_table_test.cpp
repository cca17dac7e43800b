// The WGL resources' one re-initialisation of the library's process-wide GL table. The table and
// the marks are process-wide, so this suite is one test in a process of its own: the Direct3D 9
// kind maps first, before any GL context is current, so the table's first initialisation and the
// kind's one retry both find nothing; it keeps failing once a context is current. The Direct3D 11
// kind's first map then retries with the context current, finds the extension and maps.
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <memory>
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
#include "inithwsurface.h"
#include "qtmessages.h"

using Microsoft::WRL::ComPtr;
using ovktest::QtMessages;

namespace {
constexpr const char* kCannotFind = "Cannot find WGL_NV_DX_interop extension. Will not using surface share.";
constexpr const char* kResolving = "resolving WGL_NV_DX_interop...";
}  // namespace

TEST(WglTable, EachResourceKindReinitialisesTheTableOncePerProcess) {
  if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
  winsim::reset();
  init_hw_surface_for_os::init_for_win(true);
  QtMessages messages;
  ComPtr<IDirect3DDevice9> dev9 = ovktest::makeD3D9Device();
  ComPtr<IDirect3DSurface9> surface = ovktest::makeNV12Surface(dev9.Get(), 16, 8, ovktest::kYuvRed, ovktest::kYuvBlue);
  GLuint textures[2] = {0, 0};
  auto d3d9Map = [&] {
    std::unique_ptr<d3d9::InteropResource> r(TxSurfaceInterop::d3d9Creator()->createGLInteropResource(dev9.Get()));
    GLuint t = textures[0];
    const bool ok = r->map(surface.Get(), &t, 16, 8, 0);
    if (ok) r->unmap(t);
    EXPECT_EQ(!ok, r->surface_map_failed());
    return ok;
  };

  // No context: the table's first initialisation and the Direct3D 9 kind's retry both warn and
  // resolve nothing; the map fails.
  EXPECT_FALSE(d3d9Map());
  EXPECT_EQ(2, QtMessages::count(QtWarningMsg, "no gl context for hasExtension")) << QtMessages::text();
  EXPECT_EQ(1, QtMessages::count(QtInfoMsg, kCannotFind));

  ovktest::OffscreenGL context;
  ASSERT_TRUE(context.valid());
  glGenTextures(2, textures);
  for (GLuint t : textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);

  // A context is current now, but the Direct3D 9 kind has used its retry: later maps fail without
  // initialising the table again.
  QtMessages::clear();
  EXPECT_FALSE(d3d9Map());
  EXPECT_FALSE(d3d9Map());
  EXPECT_EQ(2, QtMessages::count(QtInfoMsg, kCannotFind)) << QtMessages::text();
  EXPECT_EQ(0, QtMessages::count("no gl context for hasExtension"));
  EXPECT_EQ(0, QtMessages::count(kResolving));

  // Direct3D 11: its first map initialises the table again, which now resolves the entry points.
  QtMessages::clear();
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  const D3D11_TEXTURE2D_DESC desc{16, 8, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> frame;
  ASSERT_EQ(S_OK, d.device->CreateTexture2D(&desc, nullptr, frame.GetAddressOf()));
  {
    std::unique_ptr<d3d11::InteropResource> r(TxSurfaceInterop::d3d11Creator()->createGLInteropResource());
    r->d3ddev = d.device;
    GLuint t = textures[1];
    ASSERT_TRUE(r->map(frame, 0, &t, 16, 8, 0));
    EXPECT_TRUE(r->unmap(t));
    EXPECT_FALSE(r->surface_map_failed());
  }
  EXPECT_EQ(1, QtMessages::count(QtDebugMsg, kResolving)) << QtMessages::text();
  EXPECT_EQ(0, QtMessages::count(kCannotFind));
  // Now the Direct3D 9 kind finds the entries too, and nobody initialises the table again.
  EXPECT_TRUE(d3d9Map());
  EXPECT_EQ(1, QtMessages::count(kResolving));

  glDeleteTextures(2, textures);
  EXPECT_EQ(0, winsim::wglOpenDevices());
  EXPECT_EQ(0, winsim::wglRegisteredObjects());
  winsim::reset();
}
