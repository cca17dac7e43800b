// The interop bootstrap and the builders, in a process without an application object (as the host
// calls them at start-up).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QSurfaceFormat>

#include <memory>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/txsurfaceinterop.h>

#include "inithwsurface.h"
#include "surfaceinteropd3d11egl.h"
#include "surfaceinteropd3d11eglstream.h"
#include "surfaceinteropd3d11gl.h"
#include "surfaceinteropd3d9egl.h"
#include "surfaceinteropd3d9gl.h"

namespace {

using TxSurfaceInterop::D3D11;
using TxSurfaceInterop::D3D9;

// T is named by the caller and R deduced. A null pointer gives false, so a false result alone
// doesn't tell a missing resource from one of another type.
template <class T, class R>
bool is(R* r) {
  return dynamic_cast<T*>(r) != nullptr;
}

}  // namespace

TEST(InteropBootstrap, InitInstallsBuildersByGlKindAndEnablesHardwareOutput) {
  struct Case {
    bool gles;
    const char* qtOpengl;  // expected QT_OPENGL afterwards ("" unset)
    bool newD3D11Builder;
    bool slot5;  // the Direct3D 11 builder's slot 5 gives an EGL resource
  };
  // Without ES the Direct3D 11 builder must stay the one already registered; with ES it is
  // replaced. The Direct3D 9 builder is replaced in both cases.
  const Case cases[] = {
      {false, "", false, false},
      {true, "angle", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gles);
    // Both variables and the hardware output flag are reset in each round, so what is seen
    // afterwards was set by this init() call and not by the round before.
    qunsetenv("QT_OPENGL");
    qunsetenv("QT_ANGLE_PLATFORM");
    setSupportHardwareSurfaceOutput(false);
    // Remembered before init() because replacement is detected by comparing pointers.
    TxSurfaceInterop::SurfaceInterOpBuilder* d3d11Before = TxSurfaceInterop::creator(D3D11);
    TxSurfaceInterop::SurfaceInterOpBuilder* d3d9Before = TxSurfaceInterop::creator(D3D9);

    init_hw_surface_for_os::init(c.gles);

    EXPECT_EQ(std::string(c.qtOpengl), qgetenv("QT_OPENGL").toStdString());
    EXPECT_EQ(std::string(c.gles ? "d3d11" : ""), qgetenv("QT_ANGLE_PLATFORM").toStdString());
    EXPECT_TRUE(supportHardwareSurfaceOutput());
    EXPECT_EQ(c.newD3D11Builder, TxSurfaceInterop::creator(D3D11) != d3d11Before);
    ASSERT_NE(nullptr, TxSurfaceInterop::d3d9Creator());
    EXPECT_NE(d3d9Before, TxSurfaceInterop::creator(D3D9));
    EXPECT_EQ("D3D9SurfaceInterOpBuilder", TxSurfaceInterop::d3d9Creator()->name());

    // Direct3D 9: slot 4 always the WGL resource, slot 5 the EGL one only with OpenGL ES.
    std::unique_ptr<d3d9::InteropResource> gl9(TxSurfaceInterop::d3d9Creator()->createGLInteropResource(nullptr));
    EXPECT_TRUE(is<d3d9::GLInteropResource>(gl9.get()));
    std::unique_ptr<d3d9::InteropResource> egl9(TxSurfaceInterop::d3d9Creator()->createEGLInteropResource(nullptr));
    EXPECT_EQ(c.slot5, is<d3d9::EGLInteropResource>(egl9.get()));
    // Together with the line above this pins the case without ES to null, rather than to some
    // other resource type.
    EXPECT_EQ(c.slot5, egl9 != nullptr);
    if (c.newD3D11Builder) {
      TxSurfaceInterop::D3D11SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d11Creator();
      ASSERT_NE(nullptr, b);
      // The caller owns the resources that the builder creates, while the builder itself is only
      // borrowed.
      std::unique_ptr<d3d11::InteropResource> egl(b->createEGLInteropResource());
      EXPECT_TRUE(is<d3d11::EGLInteropResource>(egl.get()));
      std::unique_ptr<d3d11::InteropResource> gl(b->createGLInteropResource());
      EXPECT_TRUE(is<d3d11::GLInteropResource>(gl.get()));
    }
  }
}

TEST(InteropBootstrap, EngineChoosesEglWhereSlot5HasOneElseWgl) {
  init_hw_surface_for_os::init_for_win(true);
  TxSurfaceInterop::D3D11SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d11Creator();
  ASSERT_NE(nullptr, b);
  std::unique_ptr<d3d11::InteropResource> autoChoice(b->create(d3d11::InteropAuto));
  EXPECT_TRUE(is<d3d11::EGLInteropResource>(autoChoice.get()));
  // An explicit request for GL bypasses slot 5, even though that slot has a resource at this
  // point.
  std::unique_ptr<d3d11::InteropResource> wgl(b->create(d3d11::InteropGL));
  EXPECT_TRUE(is<d3d11::GLInteropResource>(wgl.get()));
  // The pbuffer resource gives a 32-bit RGB texture for any surface; the WGL one per plane format.
  EXPECT_EQ(d3d11::kTextureFormatRGB32, autoChoice->textureFormat(DXGI_FORMAT_NV12));
  EXPECT_EQ(d3d11::kTextureFormatRGB32, autoChoice->textureFormat(DXGI_FORMAT_B8G8R8A8_UNORM));
  // The same format that the pbuffer resource accepts as RGB32 gives -1 here, so callers have to
  // allow for a negative answer.
  EXPECT_EQ(-1, wgl->textureFormat(DXGI_FORMAT_B8G8R8A8_UNORM));

  // Without OpenGL ES (no application object, so no ES context can be current) slot 5 is empty and
  // the engine's automatic choice is the WGL resource.
  init_hw_surface_for_os::init_for_win(false);
  // b was fetched before the second init_for_win() call, yet its answer changes from an EGL
  // resource to null. The slot's content is thus decided when a resource is requested, not when
  // the builder is obtained.
  std::unique_ptr<d3d11::InteropResource> none(b->createEGLInteropResource());
  EXPECT_EQ(nullptr, none);
  std::unique_ptr<d3d11::InteropResource> fallback(b->create(d3d11::InteropAuto));
  EXPECT_TRUE(is<d3d11::GLInteropResource>(fallback.get()));
  std::unique_ptr<d3d9::InteropResource> none9(TxSurfaceInterop::d3d9Creator()->createEGLInteropResource(nullptr));
  EXPECT_EQ(nullptr, none9);
}

TEST(InteropBootstrap, GlesRenderModeMakesSlot5TheStreamResource) {
  init_hw_surface_for_os::init_for_win(true);
  TxSurfaceInterop::D3D11SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d11Creator();
  ASSERT_NE(nullptr, b);
  // The mode takes effect on the next resource created: the same builder gives a stream resource
  // now and a pbuffer one after the switch back. Switching it off also keeps it from affecting
  // later tests in this process.
  init_hw_surface_for_os::set_gles_render_mode(true);
  std::unique_ptr<d3d11::InteropResource> stream(b->createEGLInteropResource());
  EXPECT_TRUE(is<d3d11::EGLStreamInteropResource>(stream.get()));
  init_hw_surface_for_os::set_gles_render_mode(false);
  std::unique_ptr<d3d11::InteropResource> pbuffer(b->createEGLInteropResource());
  EXPECT_TRUE(is<d3d11::EGLInteropResource>(pbuffer.get()));
}

TEST(InteropBootstrap, PreInitGivesTheDefaultFormatADepthBuffer) {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  // Depth starts at 0 so that the 24 found below must come from preInit(). The stencil size of 8
  // has to survive, which shows that the existing default format is adjusted and not replaced by a
  // new one.
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(8);
  QSurfaceFormat::setDefaultFormat(f);
  init_hw_surface_for_os::preInit();
  EXPECT_EQ(24, QSurfaceFormat::defaultFormat().depthBufferSize());
  EXPECT_EQ(8, QSurfaceFormat::defaultFormat().stencilBufferSize());
}

TEST(InteropBootstrap, BuilderWrapsAResourceInTheEngineSurfaceInterop) {
  init_hw_surface_for_os::init_for_win(true);
  TxSurfaceInterop::D3D11SurfaceInterOpBuilder* b = TxSurfaceInterop::d3d11Creator();
  ASSERT_NE(nullptr, b);
  // An empty resource pointer gives no interop object, so the result of build() can be null.
  EXPECT_EQ(nullptr, b->build(std::shared_ptr<d3d11::InteropResource>()));
  // Called without a resource, build() obtains one by itself.
  std::unique_ptr<TxSurfaceInterop::SurfaceInterOp> built(b->build());
  // A view into the object that built owns; it must not be deleted separately.
  auto* d3d = dynamic_cast<d3d11::SurfaceInterop*>(built.get());
  ASSERT_NE(nullptr, d3d);
  EXPECT_EQ(1, d3d->resourceCount());
  EXPECT_TRUE(d3d->needsDeferredRelease());
  // RGB32 for NV12 is the pbuffer resource's answer, so the wrapper passes the question on to the
  // resource it holds.
  EXPECT_EQ(d3d11::kTextureFormatRGB32, d3d->textureFormat(DXGI_FORMAT_NV12));
}

// Creates no application object, because the expectations above for the case without ES depend on
// no ES context being current.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
