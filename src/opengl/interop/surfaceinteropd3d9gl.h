#pragma once
// Direct3D 9 decoder surfaces shown in desktop OpenGL: StretchRect into a Direct3D 9 texture
// registered with WGL_NV_DX_interop.

#include <ostrel/d3d9interopresource.h>

namespace d3d9 {

class GLInteropResource : public InteropResource {
 public:
  explicit GLInteropResource(IDirect3DDevice9* dev);
  ~GLInteropResource() override;
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override;
  bool unmap(GLuint texture) override;
};

}  // namespace d3d9
