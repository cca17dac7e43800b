#pragma once
// Direct3D 11 decoder surfaces shown in desktop OpenGL: per-plane copies into Direct3D 11 textures
// registered with WGL_NV_DX_interop.
//
// Threads: the GL thread of the desktop context QtAV draws with (map, unmap, destructor).

#include <ostrel/d3d11interopresource.h>

#include "ovkglobal.h"

#include <vector>

namespace d3d11 {

class OVK_TEST_EXPORT GLInteropResource : public InteropResource {
 public:
  GLInteropResource();
  ~GLInteropResource() override;
  // 23 for NV12, 35 for P010, 44 for P016, -1 for every other decoder format.
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  // Copies the plane's rows of the decoder surface into the plane's texture and shares that into
  // QtAV's texture *texture (not changed).
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  bool unmap(GLuint texture) override;
  bool holdsGLResources() const override { return false; }

 private:
  bool ensureTexture(DXGI_FORMAT surfaceFormat, int width, int height, GLuint texture, int plane);
  // Unregisters the plane's object; closes the interop device when no plane holds one.
  void releasePlane(int plane);

  HANDLE interop_dev = nullptr;  // shared by the planes registered at the moment
  HANDLE interop_obj[2] = {nullptr, nullptr};
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> d3dtex;
  int count = 0;
  GLuint tex[2] = {0, 0};
};

}  // namespace d3d11
