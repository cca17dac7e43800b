/*
 * Decides which interop resource the engine gets for a Direct3D 11 or Direct3D 9 surface. Both EGL
 * factories return null when neither the start-up flag nor the current GL says OpenGL ES. The two
 * flags defined here are read at each creation, so a change affects only resources created
 * afterwards.
 */
#include "surfaceinteropbuilders.h"

#include "surfaceinterop.h"
#include "surfaceinteropd3d11egl.h"
#include "surfaceinteropd3d11eglstream.h"
#include "surfaceinteropd3d11gl.h"
#include "surfaceinteropd3d9egl.h"
#include "surfaceinteropd3d9gl.h"

namespace ovk {
namespace interop {
bool gles_interop = true;
bool gles_render_mode = false;
}  // namespace interop
}  // namespace ovk

namespace TxSurfaceInterop {

D3D11SurfaceInterOpBuilderImpl::~D3D11SurfaceInterOpBuilderImpl() = default;

d3d11::InteropResource* D3D11SurfaceInterOpBuilderImpl::createGLInteropResource() {
  return new d3d11::GLInteropResource();
}

d3d11::InteropResource* D3D11SurfaceInterOpBuilderImpl::createEGLInteropResource() {
  // Either sign of OpenGL ES is enough: with gles_interop false, a current ES context still gets a
  // resource.
  if (!ovk::interop::gles_interop && !isOpenGLES()) return nullptr;
  if (ovk::interop::gles_render_mode) return new d3d11::EGLStreamInteropResource();
  return new d3d11::EGLInteropResource();
}

D3D9SurfaceInterOpBuilderImpl::~D3D9SurfaceInterOpBuilderImpl() = default;

d3d9::InteropResource* D3D9SurfaceInterOpBuilderImpl::createGLInteropResource(IDirect3DDevice9* dev) {
  return new d3d9::GLInteropResource(dev);
}

d3d9::InteropResource* D3D9SurfaceInterOpBuilderImpl::createEGLInteropResource(IDirect3DDevice9* dev) {
  if (!ovk::interop::gles_interop && !isOpenGLES()) return nullptr;
  return new d3d9::EGLInteropResource(dev);
}

}  // namespace TxSurfaceInterop
