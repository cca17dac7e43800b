#pragma once
// The library's surface-interop builders: they create the interop resources the engine asks for.
// Slots 0, 1, 3 and 6 are the engine's; the builders add the resource choice of slots 4 and 5.

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/txsurfaceinterop.h>

namespace ovk {
namespace interop {
// Process-wide settings of the bootstrap, written at start-up before frames flow (no lock).
extern bool gles_interop;      // OpenGL ES through ANGLE is the GL in use (initially true)
extern bool gles_render_mode;  // the Direct3D 11 EGL resource is the stream variant (initially false)
}  // namespace interop
}  // namespace ovk

namespace TxSurfaceInterop {

class D3D11SurfaceInterOpBuilderImpl : public D3D11SurfaceInterOpBuilder {
 public:
  ~D3D11SurfaceInterOpBuilderImpl() override;
  // Slot 4: always the WGL resource; it tests WGL_NV_DX_interop itself when it maps.
  d3d11::InteropResource* createGLInteropResource() override;
  // Slot 5: null unless OpenGL ES is in use; the stream resource in GLES render mode, else the
  // pbuffer resource.
  d3d11::InteropResource* createEGLInteropResource() override;
};

class D3D9SurfaceInterOpBuilderImpl : public D3D9SurfaceInterOpBuilder {
 public:
  ~D3D9SurfaceInterOpBuilderImpl() override;
  d3d9::InteropResource* createGLInteropResource(IDirect3DDevice9* dev) override;
  d3d9::InteropResource* createEGLInteropResource(IDirect3DDevice9* dev) override;
};

}  // namespace TxSurfaceInterop
