#pragma once
// Direct3D 11 decoder surfaces shown in desktop OpenGL: each plane of the decoder surface drawn on
// the GPU into a Direct3D 11 texture of the plane's own format (a copy cannot change the format),
// shared into QtAV's texture through WGL_NV_DX_interop2.
//
// Threads: the GL thread of the desktop context QtAV draws with (map, unmap, destructor).

#include <ostrel/d3d11interopresource.h>

#include "ovkglobal.h"
#include "surfaceinterop.h"
#include "wglinterop.h"

#include <vector>

namespace d3d11 {

class OVK_TEST_EXPORT GLInteropResource : public InteropResource {
 public:
  GLInteropResource();
  ~GLInteropResource() override;
  // 23 for NV12, 35 for P010, 44 for P016, -1 for every other decoder format.
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  // Puts the plane's rows of the decoder surface into the plane's texture and shares that into
  // QtAV's texture *texture (not changed).
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width, int height,
           int plane) override;
  bool unmap(GLuint texture) override;
  // set_is_starting_close_ui: the base's (nothing of this resource outlives an unmap).
  bool holdsGLResources() const override { return false; }

 private:
  // In the order map calls them.
  bool ensureTexture(DXGI_FORMAT surfaceFormat, int width, int height, GLuint texture, int plane);
  bool createPlaneTexture(DXGI_FORMAT surfaceFormat, int width, int height, int plane);
  bool registerPlane(GLuint texture, int plane);
  bool fillPlane(ID3D11Texture2D* surface, int subresource, const D3D11_TEXTURE2D_DESC& desc, int width,
                 int height, int plane);
  bool ensurePlaneProgram();
  bool planeSource(ID3D11Texture2D* surface, int subresource, const D3D11_TEXTURE2D_DESC& desc, int plane,
                   Microsoft::WRL::ComPtr<ID3D11ShaderResourceView>* view);
  void drawPlane(ID3D11ShaderResourceView* source, const D3D11_TEXTURE2D_DESC& desc, int width, int height,
                 int plane);
  bool shareWithGL(int plane);
  bool failed(ovk::interop::MapFailure kind, const char* why);

  ovk::interop::WGLShare interop;  // the interop device and one registered object per plane
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> d3dtex;
  int count = 0;
  GLuint tex[2] = {0, 0};
  ovk::interop::MapFailurePolicy mapFailures;
  // The plane draw on the decoder's device: a full-target triangle sampling one plane of the slice
  // through an R8/R8G8 (R16/R16G16) view, point-sampled texel for texel.
  Microsoft::WRL::ComPtr<ID3D11VertexShader> planeVS;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> planePS;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> planeSampler;
  Microsoft::WRL::ComPtr<ID3D11Buffer> planeScale;  // the visible part of the slice, in its coordinates
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> planeTarget[2];
  // A same-format copy of the slice, for decoder textures made without D3D11_BIND_SHADER_RESOURCE.
  Microsoft::WRL::ComPtr<ID3D11Texture2D> sliceCopy;
};

}  // namespace d3d11
