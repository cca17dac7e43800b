#include "surfaceinteropd3d9gl.h"

// Not built yet: the resource maps nothing, so the engine falls back to CPU planes.

namespace d3d9 {

GLInteropResource::GLInteropResource(IDirect3DDevice9* dev) : InteropResource(dev) {}

GLInteropResource::~GLInteropResource() = default;

bool GLInteropResource::map(IDirect3DSurface9*, GLuint*, int, int, int) {
  if (!is_starting_close()) set_surface_map_failed();
  return false;
}

bool GLInteropResource::unmap(GLuint) { return true; }

}  // namespace d3d9
