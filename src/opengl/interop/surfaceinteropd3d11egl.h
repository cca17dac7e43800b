#pragma once
// Direct3D 11 decoder surfaces shown in OpenGL ES through an EGL pbuffer: each frame is converted
// on the GPU into a shared BGRA texture that ANGLE wraps as a pbuffer bound to a GL texture.

#include <ostrel/d3d11interopresource.h>

namespace d3d11 {

class EGLInteropResource : public InteropResource {
 public:
  EGLInteropResource();
  ~EGLInteropResource() override;
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  bool holdsGLResources() const override;
};

}  // namespace d3d11
