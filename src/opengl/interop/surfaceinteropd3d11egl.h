#pragma once
// Direct3D 11 decoder surfaces shown in OpenGL ES through an EGL pbuffer: each frame is converted
// on the GPU (the engine's video processor) into a shared BGRA texture that ANGLE wraps as a
// pbuffer bound to a GL texture of the resource's own. Nothing crosses the CPU.
//
// Threads: everything on the thread where the OpenGL ES context is current; the decoder device's
// immediate context is used from there too.

#include "eglloader.h"  // first: see eglloader.h

#include <ostrel/d3d11interopresource.h>

#include "ovkglobal.h"
#include "surfaceinterop.h"
#include <ostrel/d3d11vp.h>
#include <dxgi.h>

namespace ovk {
namespace interop {
struct EGLPbuffer;
}  // namespace interop
}  // namespace ovk

namespace d3d11 {

class OVK_TEST_EXPORT EGLInteropResource : public InteropResource {
 public:
  EGLInteropResource();
  ~EGLInteropResource() override;
  // 4 for every surface format: the texture holds the frame as 32-bit RGB colour.
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  // Converts the slice into the pbuffer's texture and puts that texture's name in *texture.
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  // Releases the EGL side when the UI-closing mark is set; true.
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  bool holdsGLResources() const override;

 private:
  // Closing rule: the UI-closing mark releases the EGL side at unmap (the Direct3D 9 twin uses the
  // closing mark).
  bool releasesAtUnmap() const { return is_starting_close_ui(); }
  // map's steps, in call order.
  struct ShareExtensions {
    bool clientBuffer = false;
    bool surfacePointer = false;
  };
  // False with `why` the reason the map reports.
  bool ensureSurface(int width, int height, const char** why);
  bool readShareExtensions(ShareExtensions* share);
  bool decoderOnTheDisplaysAdapter();
  bool chooseConfig(EGLConfig* config);
  bool createSharedTexture(int width, int height, Microsoft::WRL::ComPtr<IDXGIResource>* resource);
  void prepareConversion();
  bool wrapClientBuffer(IDXGIResource* resource, EGLConfig config, const EGLint* attribs, bool* built);
  bool wrapSurfacePointer(EGLConfig config, const EGLint* attribs);
  void waitForConversion();
  void releaseEGL(int reason);

  ovk::interop::EGLPbuffer* egl;
  dx::D3D11VP* vp = nullptr;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> d3dtex;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> d3dctx;
  Microsoft::WRL::ComPtr<ID3D11Query> query;
  ovk::interop::MapFailurePolicy mapFailures_;
};

}  // namespace d3d11
