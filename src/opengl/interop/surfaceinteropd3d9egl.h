#pragma once
// Direct3D 9 decoder surfaces shown in OpenGL ES: each frame is stretched on the decoder's device
// into a shared render-target texture that ANGLE wraps as an EGL pbuffer, bound to a GL texture of
// the resource's own. Messages go to Qt's message logger.
//
// Threads: everything on the thread where the OpenGL ES context is current; the decoder's device is
// used from there too. The UI-closing mark is exchanged atomically.

#include <ostrel/d3d9interopresource.h>

#include "ovkglobal.h"
#include "surfaceinterop.h"

namespace ovk {
namespace interop {
struct EGLPbuffer;
}  // namespace interop
}  // namespace ovk

namespace d3d9 {

class OVK_TEST_EXPORT EGLInteropResource : public InteropResource {
 public:
  explicit EGLInteropResource(IDirect3DDevice9* dev);
  ~EGLInteropResource() override;
  // Copies the surface into the pbuffer's texture and puts that texture's name in *texture.
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override;
  // Releases the EGL side when the closing mark is set; true.
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  bool holdsGLResources() const override;

 private:
  // Closing rule: the closing mark releases the EGL side at unmap (the Direct3D 11 twin uses the
  // UI-closing mark).
  bool releasesAtUnmap() const { return is_starting_close(); }
  // map's steps, in call order.
  // False with `why` the reason the map reports.
  bool ensureSurface(int width, int height, const char** why);
  bool decoderOnTheDisplaysAdapter();
  void waitForCopy();
  // The base's Direct3D objects, then the EGL side.
  void releaseEGL(int reason);

  ovk::interop::EGLPbuffer* egl;
  Microsoft::WRL::ComPtr<IDirect3DQuery9> dx_query;
  ovk::interop::MapFailurePolicy mapFailures_;  // event query: the copy is done
};

}  // namespace d3d9
