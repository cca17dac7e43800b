#pragma once
// Direct3D 11 decoder surfaces shown in OpenGL ES through an EGL stream: an NV12 producer on the
// decoder's device, an external-texture consumer drawn into an RGBA texture of the resource's own.

#include <ostrel/d3d11interopresource.h>

namespace d3d11 {

class EGLStreamInteropResource : public InteropResource {
 public:
  EGLStreamInteropResource();
  ~EGLStreamInteropResource() override;
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  bool holdsGLResources() const override;
};

}  // namespace d3d11
