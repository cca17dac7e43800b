#include "surfaceinteropd3d11eglstream.h"

// Not built yet: the resource maps nothing, so the engine falls back to CPU planes.

namespace d3d11 {

EGLStreamInteropResource::EGLStreamInteropResource() = default;

EGLStreamInteropResource::~EGLStreamInteropResource() = default;

int EGLStreamInteropResource::textureFormat(DXGI_FORMAT) const { return kTextureFormatRGB32; }

bool EGLStreamInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D>, int, GLuint*, int, int, int) {
  if (!is_starting_close()) set_surface_map_failed();
  return false;
}

bool EGLStreamInteropResource::unmap(GLuint) { return true; }

void EGLStreamInteropResource::set_is_starting_close_ui(bool closing) { exchange_starting_close_ui(closing); }

bool EGLStreamInteropResource::holdsGLResources() const { return false; }

}  // namespace d3d11
