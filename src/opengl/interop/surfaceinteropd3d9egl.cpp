#include "surfaceinteropd3d9egl.h"

// Not built yet: the resource maps nothing, so the engine falls back to CPU planes.

namespace d3d9 {

EGLInteropResource::EGLInteropResource(IDirect3DDevice9* dev) : InteropResource(dev) {}

EGLInteropResource::~EGLInteropResource() = default;

bool EGLInteropResource::map(IDirect3DSurface9*, GLuint*, int, int, int) {
  if (!is_starting_close()) set_surface_map_failed();
  return false;
}

bool EGLInteropResource::unmap(GLuint) { return true; }

void EGLInteropResource::set_is_starting_close_ui(bool closing) { exchange_starting_close_ui(closing); }

bool EGLInteropResource::holdsGLResources() const { return false; }

}  // namespace d3d9
