#pragma once
// Direct3D 9 decoder surfaces shown in desktop OpenGL: StretchRect into a Direct3D 9 texture
// registered with WGL_NV_DX_interop into QtAV's texture.
//
// Threads: the GL thread of the desktop context QtAV draws with (map, unmap, destructor).

#include <ostrel/d3d9interopresource.h>

#include "ovkglobal.h"

namespace d3d9 {

class OVK_TEST_EXPORT GLInteropResource : public InteropResource {
 public:
  explicit GLInteropResource(IDirect3DDevice9* dev);
  ~GLInteropResource() override;
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override;
  bool unmap(GLuint texture) override;
  bool holdsGLResources() const override { return false; }

 private:
  bool ensureSurface(int width, int height, GLuint texture);
  // Unlocks and unregisters the object and closes the interop device, quietly (failure paths).
  void releaseInterop();

  HANDLE interop_dev = nullptr;
  HANDLE interop_obj = nullptr;
};

}  // namespace d3d9
