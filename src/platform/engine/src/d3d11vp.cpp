/*
 * Converts one slice of an NV12 texture to BGRA on the CPU and uploads it to the output texture.
 * process() copies the slice to a staging texture, converts the visible pixels into a buffer and
 * writes that to the output's top left corner. The output and a non-empty source rectangle have to
 * be set first, since the rectangle starts empty and process() then returns false. The staging
 * texture and the buffer are kept between calls.
 */
#include "ostrel/d3d11vp.h"

#include "d3d11staging.h"

#include <algorithm>
#include <vector>

using Microsoft::WRL::ComPtr;

#if !defined(_WIN32)
// The simulated platform has no video processor: the conversion below stands in for the GPU's, and
// tells the simulation so, which does not count its read-back as the CPU touching the picture.
extern "C" void winsimBeginEmulatedGpuWork();
extern "C" void winsimEndEmulatedGpuWork();
#endif

namespace dx {

struct D3D11VP::Private {
  ComPtr<ID3D11Device> dev;
  ComPtr<ID3D11DeviceContext> ctx;
  ComPtr<ID3D11Texture2D> output;
  RECT source{0, 0, 0, 0};
  ComPtr<ID3D11Texture2D> staging;  // NV12 read-back of one slice, remade when the source size changes
  D3D11_TEXTURE2D_DESC stagingDesc{};
  std::vector<uint8_t> bgra;
  ovkcolor::YuvToRgb color = ovkcolor::nativeDefault();
};

namespace {

// Brackets the emulated work by scope, so the end call is also made on an early return; copying is
// deleted because a copy would end the work twice.
struct EmulatedGpuWork {
#if !defined(_WIN32)
  EmulatedGpuWork() { winsimBeginEmulatedGpuWork(); }
  ~EmulatedGpuWork() { winsimEndEmulatedGpuWork(); }
#else
  EmulatedGpuWork() = default;
#endif
  EmulatedGpuWork(const EmulatedGpuWork&) = delete;
  EmulatedGpuWork& operator=(const EmulatedGpuWork&) = delete;
};

// The renderers' shaders' arithmetic, on the CPU.
void toBgra(const ovkcolor::YuvToRgb& c, uint8_t Y, uint8_t U, uint8_t V, uint8_t* out) {
  uint8_t rgb[3];
  ovkcolor::convert(c, Y, U, V, rgb);
  // The conversion yields R, G, B while the output stores B, G, R, A; alpha is opaque.
  out[0] = rgb[2];
  out[1] = rgb[1];
  out[2] = rgb[0];
  out[3] = 255;
}

}  // namespace

D3D11VP::D3D11VP(ComPtr<ID3D11Device> dev) : d(new Private) {
  d->dev = std::move(dev);
  // The processor runs on the device's video side; a device that cannot give it has no processor.
  ComPtr<IDXGIDevice> video;
  if (d->dev && SUCCEEDED(d->dev.As(&video))) d->dev->GetImmediateContext(d->ctx.GetAddressOf());
  // Without a context every process() call returns false.
  creationFailed = !d->ctx;
}

D3D11VP::~D3D11VP() = default;

void D3D11VP::setOutput(ID3D11Texture2D* output) { d->output = output; }

void D3D11VP::setSourceRect(const RECT& rect) { d->source = rect; }

void D3D11VP::setSourceColor(const TxColorDescription& color) { d->color = color.nativeCoefficients(); }

bool D3D11VP::process(ID3D11Texture2D* texture, int subresource) {
  if (creationFailed || !texture || !d->output || subresource < 0) return false;
  D3D11_TEXTURE2D_DESC src, out;
  texture->GetDesc(&src);
  d->output->GetDesc(&out);
  if (src.Format != DXGI_FORMAT_NV12 || out.Format != DXGI_FORMAT_B8G8R8A8_UNORM ||
      UINT(subresource) >= src.ArraySize)
    return false;
  const int left = std::max(0, int(d->source.left));
  const int top = std::max(0, int(d->source.top));
  // The picture is cropped, never scaled: the size is the smallest of the rectangle, what the
  // source has left and the output. With left 1900, right 2000 and both textures 1920 wide,
  // min(100, 20, 1920) gives 20 columns.
  const int w = std::min({int(d->source.right) - left, int(src.Width) - left, int(out.Width)});
  const int h = std::min({int(d->source.bottom) - top, int(src.Height) - top, int(out.Height)});
  if (w <= 0 || h <= 0) return false;

  // The format was checked above, so only a new size calls for a new staging texture. If creation
  // fails the pointer stays null and the next call tries again.
  if (!d->staging || d->stagingDesc.Width != src.Width || d->stagingDesc.Height != src.Height) {
    const D3D11_TEXTURE2D_DESC desc = ostrel::stagingReadDesc(src);
    d->staging.Reset();
    if (FAILED(d->dev->CreateTexture2D(&desc, nullptr, d->staging.GetAddressOf()))) return false;
    d->stagingDesc = desc;
  }
  const EmulatedGpuWork gpuWork;
  d->ctx->CopySubresourceRegion(d->staging.Get(), 0, 0, 0, 0, texture, UINT(subresource), nullptr);
  D3D11_MAPPED_SUBRESOURCE mapped;
  if (FAILED(d->ctx->Map(d->staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  const auto* luma = static_cast<const uint8_t*>(mapped.pData);
  // The interleaved chroma plane starts after all rows of the texture, not after the visible ones:
  // with a pitch of 2048 and a height of 1080 it begins at byte 2211840.
  const uint8_t* chroma = luma + size_t(mapped.RowPitch) * src.Height;
  const size_t pitch = size_t(w) * 4;
  d->bgra.resize(pitch * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* yrow = luma + size_t(mapped.RowPitch) * size_t(top + y);
    const uint8_t* crow = chroma + size_t(mapped.RowPitch) * size_t((top + y) / 2);
    uint8_t* dst = d->bgra.data() + pitch * size_t(y);
    for (int x = 0; x < w; ++x) {
      // Two neighbouring pixels share a U, V pair, chosen by the position in the source so that an
      // odd left edge stays right: columns 4 and 5 both read U at byte 4 and V at byte 5.
      const int c = ((left + x) / 2) * 2;
      toBgra(d->color, yrow[left + x], crow[c], crow[c + 1], dst + size_t(x) * 4);
    }
  }
  d->ctx->Unmap(d->staging.Get(), 0);
  // The right and bottom edges are exclusive; pixels of the output outside the box keep their old
  // content.
  const D3D11_BOX box = {0, 0, 0, UINT(w), UINT(h), 1};
  d->ctx->UpdateSubresource(d->output.Get(), 0, &box, d->bgra.data(), UINT(pitch), 0);
  return true;
}

}  // namespace dx
