#pragma once
// Direct3D 9 decoder surfaces shown in OpenGL ES: StretchRect into a shared Direct3D 9 texture that
// ANGLE wraps as an EGL pbuffer.

#include <ostrel/d3d9interopresource.h>

namespace d3d9 {

class EGLInteropResource : public InteropResource {
 public:
  explicit EGLInteropResource(IDirect3DDevice9* dev);
  ~EGLInteropResource() override;
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override;
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  bool holdsGLResources() const override;
};

}  // namespace d3d9
