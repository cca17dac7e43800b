#include "ostrel/txd3d11videobuffer.h"

#include <algorithm>

#include <d3d11.h>
#include <d3d11_4.h>
#include <wrl/client.h>

#include "d3d11staging.h"
#include "ostrel/gpuhandoff.h"

using Microsoft::WRL::ComPtr;

std::shared_ptr<TxD3D11VideoBuffer> TxD3D11VideoBuffer::create(ID3D11Texture2D* texture, unsigned arraySlice,
                                                               int width, int height, int hwFormat) {
  if (!texture || width < 0 || height < 0) return nullptr;
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  if (arraySlice >= desc.ArraySize) return nullptr;
  // Zero stands for the full texture size. Negative sizes were refused above, so the unsigned
  // casts below keep the value.
  if (width == 0) width = int(desc.Width);
  if (height == 0) height = int(desc.Height);
  if (unsigned(width) > desc.Width || unsigned(height) > desc.Height) return nullptr;
  int sw;
  switch (desc.Format) {
    case DXGI_FORMAT_NV12:
      sw = TX_PIX_FMT_NV12;
      break;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      sw = TX_PIX_FMT_BGRA;
      break;
    default:
      return nullptr;
  }
  protectImmediateContext(texture);
  return std::shared_ptr<TxD3D11VideoBuffer>(
      new TxD3D11VideoBuffer(texture, arraySlice, width, height, sw, hwFormat));
}

void TxD3D11VideoBuffer::protectImmediateContext(ID3D11Texture2D* texture) {
  // The copies of a frame run on the decoder's immediate context from the render thread while the
  // decoder goes on using it: the runtime must serialise the two, as decoders sharing their device
  // with a renderer ask it to.
  ComPtr<ID3D11Device> device;
  texture->GetDevice(device.GetAddressOf());
  ComPtr<ID3D11Multithread> multithread;
  if (!device || FAILED(device->QueryInterface(__uuidof(ID3D11Multithread),
                                               reinterpret_cast<void**>(multithread.GetAddressOf()))))
    return;
  // The setting belongs to the device's context and stays on after this buffer is gone. Where the
  // interface is not available the function returns quietly, and create() still makes the buffer.
  if (!multithread->GetMultithreadProtected()) multithread->SetMultithreadProtected(TRUE);
}

TxD3D11VideoBuffer::TxD3D11VideoBuffer(ID3D11Texture2D* texture, unsigned slice, int width, int height,
                                       int swFormat, int hwFormat)
    : texture_(texture), slice_(slice), width_(width), height_(height), swFormat_(swFormat), hwFormat_(hwFormat) {
  // texture_ is released by hand in the destructor, so the matching reference is taken here.
  // create() has already ruled out a null texture.
  texture_->AddRef();
}

TxD3D11VideoBuffer::~TxD3D11VideoBuffer() { texture_->Release(); }

bool TxD3D11VideoBuffer::copyToTextures(ID3D11Texture2D* dst[4]) {
  if (!dst || !dst[0]) return false;
  D3D11_TEXTURE2D_DESC src, out;
  texture_->GetDesc(&src);
  dst[0]->GetDesc(&out);
  if (out.Format != src.Format || out.Width < UINT(width_) || out.Height < UINT(height_)) return false;
  // The destination lives on the renderer's device; it is opened on the decoder's device through
  // its share handle, and the copy runs there.
  ComPtr<IDXGIResource> shared;
  HANDLE handle = nullptr;
  if (FAILED(dst[0]->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(shared.GetAddressOf()))) ||
      FAILED(shared->GetSharedHandle(&handle)) || !handle)
    return false;
  ComPtr<ID3D11Device> device;
  texture_->GetDevice(device.GetAddressOf());
  if (!device) return false;
  ComPtr<ID3D11Texture2D> opened;
  if (FAILED(device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                        reinterpret_cast<void**>(opened.GetAddressOf()))))
    return false;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  // NV12 copies take even boxes; an odd visible size copies the covering even rectangle.
  const UINT w = swFormat_ == TX_PIX_FMT_NV12 ? (UINT(width_) + 1) & ~1u : UINT(width_);
  const UINT h = swFormat_ == TX_PIX_FMT_NV12 ? (UINT(height_) + 1) & ~1u : UINT(height_);
  const D3D11_BOX box = {0, 0, 0, std::min(w, src.Width), std::min(h, src.Height), 1};
  context->CopySubresourceRegion(opened.Get(), 0, 0, 0, 0, texture_, D3D11CalcSubresource(0, slice_, src.MipLevels),
                                 &box);
  // The renderer's device samples the copy: it has to complete on this device first (go on either
  // way: a late copy shows the previous picture for one frame).
  ComPtr<ID3D11Query> query;
  if (!ostrel::waitForGpu(ostrel::GpuHandoff::EventQuery, context.Get(), query)) context->Flush();
  return true;
}

bool TxD3D11VideoBuffer::copyToPlanes(uint8_t* dst[4], int stride[4]) {
  // Chroma rows are rounded up: a height of 1079 gives 1079 and 540 rows.
  const int rows[4] = {height_, (height_ + 1) / 2, 0, 0};
  return copyToPlanesWithin(dst, stride, rows);
}

// Reads the picture back to the CPU and passes the row counts of the caller on to CopyWithin(). A
// new staging texture is made on each call, so the cost is an allocation as well as a wait for the
// GPU.
bool TxD3D11VideoBuffer::copyToPlanesWithin(uint8_t* dst[4], int stride[4], const int rows[4]) {
  if (!dst || !stride || !rows) return false;
  ComPtr<ID3D11Device> device;
  texture_->GetDevice(device.GetAddressOf());
  if (!device) return false;
  D3D11_TEXTURE2D_DESC src;
  texture_->GetDesc(&src);
  const D3D11_TEXTURE2D_DESC desc = ostrel::stagingReadDesc(src);
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()))) return false;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  // The null box takes the whole slice; the cut to the visible width and height is left to
  // CopyWithin().
  context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, texture_, D3D11CalcSubresource(0, slice_, src.MipLevels),
                                 nullptr);
  D3D11_MAPPED_SUBRESOURCE mapped;
  // Without the do-not-wait flag, Map() blocks until the GPU has finished the copy queued above.
  if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  auto* base = static_cast<const uint8_t*>(mapped.pData);
  const uint8_t* planes[4] = {base, nullptr, nullptr, nullptr};
  const int strides[4] = {int(mapped.RowPitch), int(mapped.RowPitch), 0, 0};
  // Chroma starts after the full texture height, not the visible one. With 1080 visible rows in a
  // staging texture 1088 high and a pitch of 2048, the offset is 2048 * 1088 = 2228224 bytes.
  if (swFormat_ == TX_PIX_FMT_NV12) planes[1] = base + size_t(mapped.RowPitch) * desc.Height;
  const bool ok = CopyWithin(static_cast<TxPixelFormat>(swFormat_), width_, height_, planes, strides, dst, stride,
                             rows);
  // The result is kept in ok so that the unmap also happens after a failed copy.
  context->Unmap(staging.Get(), 0);
  return ok;
}
