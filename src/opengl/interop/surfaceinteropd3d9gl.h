#pragma once
// Direct3D 9 decoder surfaces shown in desktop OpenGL: StretchRect into a Direct3D 9 texture
// registered with WGL_NV_DX_interop into QtAV's texture.
//
// Threads: the GL thread of the desktop context QtAV draws with (map, unmap, destructor).

#include <ostrel/d3d9interopresource.h>

#include "ovkglobal.h"
#include "surfaceinterop.h"
#include "wglinterop.h"

namespace d3d9 {

class OVK_TEST_EXPORT GLInteropResource : public InteropResource {
 public:
  explicit GLInteropResource(IDirect3DDevice9* dev);
  ~GLInteropResource() override;
  // (No textureFormat slot in the Direct3D 9 base.)
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override;
  bool unmap(GLuint texture) override;
  // set_is_starting_close_ui: the base's (nothing of this resource outlives an unmap).
  bool holdsGLResources() const override { return false; }

 private:
  // In the order map calls them.
  bool ensureSurface(int width, int height, GLuint texture);
  bool createSurface(int width, int height);
  bool registerSurface(GLuint texture);
  bool copyFrame(IDirect3DSurface9* surface, int width, int height);
  bool shareWithGL();
  bool failed(ovk::interop::MapFailure kind, const char* why);

  ovk::interop::WGLShare interop;  // the interop device and the one registered object
  ovk::interop::MapFailurePolicy mapFailures;
};

}  // namespace d3d9
