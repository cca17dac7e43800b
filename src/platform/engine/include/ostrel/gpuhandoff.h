#pragma once
// The one hand-off of GPU work from the device that produced a surface to another device or to GL:
// Direct3D runs a device's work later than the calls that ask for it, and another device (or GL
// through ANGLE) that reads the surface before that work completed sees what was there before. A
// road names how its hand-off is made safe, and waits here with one set of limits for every road.

#include <d3d11.h>
#include <d3d9.h>
#include <dxgi.h>
#include <wrl/client.h>

namespace ostrel {

enum class GpuHandoff {
  // The reader is the producing device itself (its work runs in order), or the platform call that
  // hands the surface over waits for the producer (a WGL_NV_DX_interop lock, a Map).
  SameDevice,
  // An event query ended after the work, polled with the flush flag until the GPU reports it done.
  EventQuery,
  // The keyed mutex of a resource made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX: the producer
  // releases it with the reader's key after its work, the reader acquires it with that key.
  KeyedMutex,
};

// How long an event-query hand-off polls before it goes on without the GPU's answer (the frame may
// then show the previous picture; the next frame tries again).
constexpr int kGpuWaitPolls = 32;
constexpr int kGpuWaitPollIntervalMs = 1;

// Waits for the work queued so far on `context` (Direct3D 11): ends `query` (an event query of the
// context's device; made first when there is none, as one whose creation failed earlier) and polls
// it. True when the GPU reported the work done (always for SameDevice); false after the poll limit,
// for a failed poll or without a query. `polls`, when given, receives the number of GetData calls.
bool waitForGpu(GpuHandoff policy, ID3D11DeviceContext* context, Microsoft::WRL::ComPtr<ID3D11Query>& query,
                int* polls = nullptr);
// The same for Direct3D 9: issues the end of `query` (an event query of `device`, made when missing).
bool waitForGpu(GpuHandoff policy, IDirect3DDevice9* device, Microsoft::WRL::ComPtr<IDirect3DQuery9>& query,
                int* polls = nullptr);

// Keyed mutex: the reader acquires `mutex` (its own view of the resource) with `key`, waiting at
// most as long as an event-query hand-off polls. True once it holds the mutex; then the producer's
// work before its release is done for the reader's device. SameDevice: true at once.
bool waitForGpu(GpuHandoff policy, IDXGIKeyedMutex* mutex, UINT64 key);
// The producer's side of a keyed-mutex hand-off: after its work, releases `mutex` with `key`.
bool handOverGpu(IDXGIKeyedMutex* mutex, UINT64 key);

// For a road that has no query of its own: the event query of one Direct3D 11 device, made at the
// first wait and remade when the device changes.
class D3D11GpuHandoff {
 public:
  bool waitForGpu(GpuHandoff policy, ID3D11Device* device);
  void reset();

 private:
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
  Microsoft::WRL::ComPtr<ID3D11Query> query_;
};

}  // namespace ostrel
