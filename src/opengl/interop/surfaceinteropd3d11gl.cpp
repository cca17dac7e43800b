#include "surfaceinteropd3d11gl.h"

// Not built yet: the resource maps nothing, so the engine falls back to CPU planes.

namespace d3d11 {

GLInteropResource::GLInteropResource() = default;

GLInteropResource::~GLInteropResource() = default;

int GLInteropResource::textureFormat(DXGI_FORMAT surfaceFormat) const {
  switch (surfaceFormat) {
    case DXGI_FORMAT_NV12:
      return 23;
    default:
      return -1;
  }
}

bool GLInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D>, int, GLuint*, int, int, int) {
  if (!is_starting_close()) set_surface_map_failed();
  return false;
}

bool GLInteropResource::unmap(GLuint) { return true; }

}  // namespace d3d11
