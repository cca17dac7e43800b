// A driver that offers WGL_NV_DX_interop without WGL_NV_DX_interop2: Direct3D 11 devices cannot be
// opened, so the Direct3D 11 resource never tries and ends its stream's interop at the first map,
// saying why in one line; Direct3D 9 keeps sharing. One test in a process of its own: the GL table
// is initialised once per process, here on that driver.
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <memory>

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
#include "logcapture.h"

using Microsoft::WRL::ComPtr;

TEST(WglInterop1Only, Direct3D11FallsBackOnceSayingWhyAndDirect3D9StillShares) {
  if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
  winsim::reset();
  winsim::setWGLExtensions("WGL_ARB_extension_string WGL_NV_DX_interop");
  init_hw_surface_for_os::init_for_win(true);
  ovktest::OffscreenGL context;
  ASSERT_TRUE(context.valid());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  ovktest::LogCapture log;

  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frame = ovktest::makeNV12Array(d.device.Get(), 16, 8, 1);
  {
    std::unique_ptr<d3d11::InteropResource> r(TxSurfaceInterop::d3d11Creator()->createGLInteropResource());
    r->d3ddev = d.device;
    GLuint t = texture;
    EXPECT_FALSE(r->map(frame, 0, &t, 16, 8, 0));
    EXPECT_TRUE(r->surface_map_failed());  // at once: this cannot pass on retry
    EXPECT_FALSE(r->map(frame, 0, &t, 16, 8, 1));
  }
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
  EXPECT_NE(std::string::npos, log.dump().find("WGL_NV_DX_interop2")) << log.dump();
  EXPECT_EQ(0, winsim::wglOpenDevices());
  // Nothing offered the driver a device it refuses (the simulation would have recorded it).
  EXPECT_TRUE(winsim::violations().empty());

  ComPtr<IDirect3DDevice9> dev9 = ovktest::makeD3D9Device();
  ComPtr<IDirect3DSurface9> surface = ovktest::makeNV12Surface(dev9.Get(), 16, 8, ovktest::kYuvRed, ovktest::kYuvBlue);
  {
    std::unique_ptr<d3d9::InteropResource> r(TxSurfaceInterop::d3d9Creator()->createGLInteropResource(dev9.Get()));
    GLuint t = texture;
    ASSERT_TRUE(r->map(surface.Get(), &t, 16, 8, 0));
    EXPECT_TRUE(r->unmap(t));
    EXPECT_FALSE(r->surface_map_failed());
  }
  glDeleteTextures(1, &texture);
  EXPECT_EQ(0, winsim::wglRegisteredObjects());
  winsim::reset();
}
