#pragma once
// Direct3D 11 decoder surfaces shown in desktop OpenGL: per-plane copies into Direct3D 11 textures
// registered with WGL_NV_DX_interop.

#include <ostrel/d3d11interopresource.h>

namespace d3d11 {

class GLInteropResource : public InteropResource {
 public:
  GLInteropResource();
  ~GLInteropResource() override;
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  bool unmap(GLuint texture) override;
};

}  // namespace d3d11
