#pragma once
// The native renderer of windows whose Qt Quick scene graph runs on Direct3D 11: one textured quad,
// the frame aspect-fitted into the item, rotated and mirrored, converted from YUV in the pixel
// shader and blended over the scene with premultiplied alpha.
//
// Frames reach the plane textures in one of two ways: a decoded Direct3D 11 frame copies itself on
// the GPU into a shareable NV12 texture (HWCopy, only on Intel adapters that share NV12 textures),
// everything else is written through mapped dynamic textures (MemCopy). A failed GPU copy falls
// back to MemCopy for good (until the next size or format change).
//
// Threads: the render thread of one window, on the device and context Qt hands over.

#include <cstdint>
#include <memory>
#include <string>

#include "videorenderer.h"

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct ID3D11SamplerState;
struct ID3D10Blob;

class OVK_TEST_EXPORT DirectX11VideoRenderer : public VideoRenderer {
 public:
  enum CopyType : int { HWCopy = 1, MemCopy = 2 };

  DirectX11VideoRenderer(ID3D11Device* device, ID3D11DeviceContext* context);
  ~DirectX11VideoRenderer() override;

  // Keeps both (with a reference each), probes the adapter and decides NV12 sharing.
  void SetDevice(ID3D11Device* device, ID3D11DeviceContext* context);

  bool IsInitialized() override { return initialized_.load(); }
  bool Initialize() override;
  void Uninitialize() override;
  void Render() override;
  void Clear() override {}
  bool UpdateFrameInfo(const std::shared_ptr<TxVideoImageBuffer>& frame) override;

  bool InitializeShader();
  void ReleaseShaders();
  void UpdateVertices();
  bool CreateTextures();
  void ReleaseTextures();
  bool UpdateTextures(const std::shared_ptr<TxVideoImageBuffer>& frame);

  // HLSL of both stages for a software format (0, 23, 28); empty for any other.
  static std::string GetShaderSource(int swFormat);
  static bool CompileShader(int swFormat, ID3D10Blob** vs, ID3D10Blob** ps);
  // Both stages of one HLSL text ("vs_main", "ps_main"); what CompileShader runs on the format's text.
  static bool CompileShaderSource(const std::string& source, ID3D10Blob** vs, ID3D10Blob** ps);

  CopyType GetCopyType() const { return copyType_; }
  unsigned int VendorId() const { return vendorId_; }
  bool IsNV12SharingSupported() const { return nv12SharingSupported_ != 0; }
  bool UploadsNV12AsPlanes() const { return nv12AsPlanes_; }
  unsigned int RenderCount() const { return renderCount_; }
  unsigned int UpdateTextureCount() const { return updateTextureCount_; }
  int64_t FirstRenderTime() const { return firstRenderTime_; }
  int64_t LastRenderTime() const { return lastRenderTime_; }
  // Plane objects, for inspection; null where the format has none.
  ID3D11Texture2D* PlaneTexture(int i) const;
  ID3D11ShaderResourceView* PlaneView(int i) const;

 private:
  void ProbeAdapter(ID3D11Device* device);
  // After a failed call: a device-removed or device-reset answer, or a device that reports itself
  // removed, marks the device lost (logged once), whichever call it was.
  void NoteFailure(long hr);
  bool TextureStep();

  struct Objects;  // the COM references, kept out of this header
  std::atomic<bool> initialized_{false};
  std::unique_ptr<Objects> d_;
  int nv12SharingSupported_ = 0;
  unsigned int vendorId_ = 0;
  CopyType copyType_ = MemCopy;
  // The driver refused a dynamic NV12 texture: NV12 is uploaded as a luma and a chroma texture
  // from then on, for the renderer's life (never asked again, logged once).
  bool nv12AsPlanes_ = false;
  int64_t firstRenderTime_ = 0;
  int64_t lastRenderTime_ = 0;
  unsigned int renderCount_ = 0;
  unsigned int updateTextureCount_ = 0;
};
