// Cost of one map of a 1280x720 NV12 decoder frame into an OpenGL ES texture on the ANGLE-like EGL
// stand-in: the EGL stream resource through its shared path (same adapter, NT-handle surface,
// posted by slice) and its copy path (another adapter: GPU copy into a staging texture, CPU copy of
// both planes, upload through a dynamic texture), next to the pbuffer resource. Each pass ends with
// glFinish, so the GL work of the pass (upload at acquire, the conversion draw) is inside it.
//
// Run under a display (scripts/with-display.sh build/bench/eglinterop_bench). The stand-in's
// uploads stand in for the GPU's own sharing, so the shared path still pays one upload per frame
// here; what separates the paths is the resource's own copy work.
#include <benchmark/benchmark.h>

#include "anglebenchmain.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <memory>

#include <winsim.h>
#include <winsim_egl.h>

#include "surfaceinteropd3d11egl.h"
#include "surfaceinteropd3d11eglstream.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

ComPtr<ID3D11Device> makeDevice() {
  ComPtr<ID3D11Device> d;
  D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, d.GetAddressOf(),
                    nullptr, nullptr);
  return d;
}

// Puts `device` on the adapter of the EGL side's device.
void onEglAdapter(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  winsim::egl::streamDevice()->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf()));
  dxgi->GetAdapter(adapter.GetAddressOf());
  adapter->GetDesc(&desc);
  winsim::AdapterDesc a;
  a.luid = desc.AdapterLuid;
  a.extendedNV12SharedTextureSupported = true;
  winsim::setAdapter(device, a);
}

ComPtr<ID3D11Texture2D> makeFrames(ID3D11Device* device, bool ntShared) {
  const UINT misc = ntShared ? UINT(D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE) : 0u;
  // Sampled by the stream's consumer on the shared path: the pool carries the shader-resource flag.
  const D3D11_TEXTURE2D_DESC desc = {kWidth, kHeight, 1, 4, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                     D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0, misc};
  ComPtr<ID3D11Texture2D> frames;
  device->CreateTexture2D(&desc, nullptr, frames.GetAddressOf());
  return frames;
}

template <class Resource>
void mapPasses(benchmark::State& state, bool sameAdapter, bool ntShared) {
  ComPtr<ID3D11Device> decoder = makeDevice();
  winsim::setNV12SharingSupported(decoder.Get(), true);  // a driver that shares NV12 textures
  if (sameAdapter) onEglAdapter(decoder.Get());
  ComPtr<ID3D11Texture2D> frames = makeFrames(decoder.Get(), ntShared);
  if (!frames) {
    state.SkipWithError("no decoder texture");
    return;
  }
  auto resource = std::make_unique<Resource>();
  resource->d3ddev = decoder;
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  int slice = 0;
  GLuint texture = 0;
  if (!resource->map(frames, slice, &texture, kWidth, kHeight, 0)) {
    state.SkipWithError("map failed");
    return;
  }
  for (auto _ : state) {
    slice = (slice + 1) & 3;  // every pass shows another decoded frame
    resource->map(frames, slice, &texture, kWidth, kHeight, 0);
    resource->unmap(texture);
    f->glFinish();
  }
  state.SetItemsProcessed(state.iterations());
}

void streamShared(benchmark::State& state) { mapPasses<d3d11::EGLStreamInteropResource>(state, true, true); }
void streamCopy(benchmark::State& state) { mapPasses<d3d11::EGLStreamInteropResource>(state, false, true); }
// The pbuffer opens a legacy share handle, which only a device of the display's adapter (the
// decoder's own, on a one-adapter machine) takes.
void pbuffer(benchmark::State& state) { mapPasses<d3d11::EGLInteropResource>(state, false, false); }
BENCHMARK(streamShared)->Unit(benchmark::kMillisecond);
BENCHMARK(streamCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(pbuffer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInAnEsContext(argc, argv); }
