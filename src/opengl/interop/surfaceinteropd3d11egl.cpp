#include "surfaceinteropd3d11egl.h"

// Not built yet: the resource maps nothing, so the engine falls back to CPU planes.

namespace d3d11 {

EGLInteropResource::EGLInteropResource() = default;

EGLInteropResource::~EGLInteropResource() = default;

int EGLInteropResource::textureFormat(DXGI_FORMAT) const { return kTextureFormatRGB32; }

bool EGLInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D>, int, GLuint*, int, int, int) {
  if (!is_starting_close()) set_surface_map_failed();
  return false;
}

bool EGLInteropResource::unmap(GLuint) { return true; }

void EGLInteropResource::set_is_starting_close_ui(bool closing) { exchange_starting_close_ui(closing); }

bool EGLInteropResource::holdsGLResources() const { return false; }

}  // namespace d3d11
