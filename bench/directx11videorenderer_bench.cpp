// Cost of one Direct3D 11 renderer pass on the simulation: a new frame uploaded through mapped
// textures (MemCopy) or copied on the GPU into the shared texture (HWCopy), then bound and drawn.
// The simulation's memory copies stand in for the driver's, so the numbers show the renderer's
// own per-pass overhead plus one CPU copy of the frame.
#include <benchmark/benchmark.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <vector>

#include <ostrel/txd3d11videobuffer.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "directx11videorenderer.h"

using Microsoft::WRL::ComPtr;

namespace {

struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  Device() {
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                      device.GetAddressOf(), nullptr, context.GetAddressOf());
  }
};

void memCopyPass(benchmark::State& state) {
  const int format = int(state.range(0));
  Device dev;
  DirectX11VideoRenderer r(dev.device.Get(), dev.context.Get());
  // Two frames alternate, so that every pass uploads.
  std::shared_ptr<TxVideoImageBuffer> frames[2] = {TxSoftwareVideoBuffer::create(format, 1280, 720),
                                                   TxSoftwareVideoBuffer::create(format, 1280, 720)};
  r.SetViewportSize(1280, 720);
  size_t i = 0;
  for (auto _ : state) {
    r.SetFrame(0, false, frames[i++ & 1]);
    r.Render();
    winsim::clearRecords(dev.context.Get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames[0]->dataSize());
  state.counters["uploads"] = double(r.UpdateTextureCount());
}
BENCHMARK(memCopyPass)->Arg(0)->Arg(23)->Arg(28)->Unit(benchmark::kMicrosecond);

// The colour description's cost per frame, side by side: arg 1 is 0 (no description), 1 (both frames
// BT.709 limited) or 2 (BT.709 limited and BT.601 full in turn: the colour buffer is rewritten every
// frame).
void memCopyPassColour(benchmark::State& state) {
  const int format = int(state.range(0));
  Device dev;
  DirectX11VideoRenderer r(dev.device.Get(), dev.context.Get());
  std::shared_ptr<TxVideoImageBuffer> frames[2] = {TxSoftwareVideoBuffer::create(format, 1280, 720),
                                                   TxSoftwareVideoBuffer::create(format, 1280, 720)};
  if (state.range(1) >= 1) {
    frames[0]->setColorDescription({TxColorMatrix::BT709, TxColorRange::Limited});
    frames[1]->setColorDescription({TxColorMatrix::BT709, TxColorRange::Limited});
  }
  if (state.range(1) == 2) frames[1]->setColorDescription({TxColorMatrix::BT601, TxColorRange::Full});
  r.SetViewportSize(1280, 720);
  size_t i = 0;
  for (auto _ : state) {
    r.SetFrame(0, false, frames[i++ & 1]);
    r.Render();
    winsim::clearRecords(dev.context.Get());
  }
}
BENCHMARK(memCopyPassColour)->Args({0, 0})->Args({0, 1})->Args({0, 2})->Unit(benchmark::kMicrosecond);

void hwCopyPass(benchmark::State& state) {
  Device dev, decoder;
  winsim::setVendorId(dev.device.Get(), 0x8086);
  winsim::setNV12SharingSupported(dev.device.Get(), true);
  const D3D11_TEXTURE2D_DESC desc = {1280, 720, 1, 2, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                     D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> surfaces;
  decoder.device->CreateTexture2D(&desc, nullptr, surfaces.GetAddressOf());
  DirectX11VideoRenderer r(dev.device.Get(), dev.context.Get());
  std::shared_ptr<TxVideoImageBuffer> frames[2] = {TxD3D11VideoBuffer::create(surfaces.Get(), 0),
                                                   TxD3D11VideoBuffer::create(surfaces.Get(), 1)};
  r.SetViewportSize(1280, 720);
  size_t i = 0;
  for (auto _ : state) {
    r.SetFrame(0, false, frames[i++ & 1]);
    r.Render();
    winsim::clearRecords(dev.context.Get());
    winsim::clearRecords(decoder.context.Get());
  }
  state.counters["hwcopy"] = r.GetCopyType() == DirectX11VideoRenderer::HWCopy ? 1 : 0;
}
BENCHMARK(hwCopyPass)->Unit(benchmark::kMicrosecond);

void steadyPass(benchmark::State& state) {
  Device dev;
  DirectX11VideoRenderer r(dev.device.Get(), dev.context.Get());
  r.SetFrame(0, false, TxSoftwareVideoBuffer::create(23, 1280, 720));
  r.SetViewportSize(1280, 720);
  r.Render();
  for (auto _ : state) {
    r.Render();  // nothing new: bind and draw only
    winsim::clearRecords(dev.context.Get());
  }
}
BENCHMARK(steadyPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
