/*
 * Makes one device wait, for a bounded time, until another's GPU work is done, so that a shared
 * picture is complete before it is read. The D3D11 and D3D9 versions put an event query behind the
 * submitted work and poll it; the keyed mutex version blocks on the key instead. With the
 * SameDevice policy they all return true at once.
 */
#include "ostrel/gpuhandoff.h"

#include <synchapi.h>

namespace ostrel {

bool waitForGpu(GpuHandoff policy, ID3D11DeviceContext* context, Microsoft::WRL::ComPtr<ID3D11Query>& made,
                int* polls) {
  if (polls) *polls = 0;
  if (policy == GpuHandoff::SameDevice) return true;
  if (!context) return false;
  // The query stays with the caller and is reused by later calls.
  if (!made) {
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    context->GetDevice(device.GetAddressOf());
    const D3D11_QUERY_DESC event = {D3D11_QUERY_EVENT, 0};
    if (!device || FAILED(device->CreateQuery(&event, made.GetAddressOf()))) return false;
  }
  ID3D11Query* query = made.Get();
  // An event query has no Begin; End alone marks the point to wait for.
  context->End(query);
  context->Flush();  // the query has to reach the GPU before it can be reported done
  for (int i = 0; i < kGpuWaitPolls; ++i) {
    if (polls) ++*polls;
    BOOL done = FALSE;
    const HRESULT hr = context->GetData(query, &done, sizeof(done), 0);
    if (hr == S_OK && done == TRUE) return true;
    if (hr == DXGI_ERROR_DEVICE_REMOVED) return false;  // a removed device answers no more
    // No sleep follows the last poll: 3 polls would sleep twice.
    if (i + 1 < kGpuWaitPolls) Sleep(kGpuWaitPollIntervalMs);
  }
  return false;
}

bool waitForGpu(GpuHandoff policy, IDirect3DDevice9* device, Microsoft::WRL::ComPtr<IDirect3DQuery9>& made,
                int* polls) {
  if (polls) *polls = 0;
  if (policy == GpuHandoff::SameDevice) return true;
  // The device is needed only while there is no query yet.
  if (!made && (!device || FAILED(device->CreateQuery(D3DQUERYTYPE_EVENT, made.GetAddressOf())))) return false;
  IDirect3DQuery9* query = made.Get();
  if (FAILED(query->Issue(D3DISSUE_END))) return false;
  for (int i = 0; i < kGpuWaitPolls; ++i) {
    if (polls) ++*polls;
    // The flush flag submits the pending commands, so no separate flush is needed.
    const HRESULT hr = query->GetData(nullptr, 0, D3DGETDATA_FLUSH);
    if (hr == S_OK) return true;
    if (hr == D3DERR_DEVICELOST) return false;
    if (i + 1 < kGpuWaitPolls) Sleep(kGpuWaitPollIntervalMs);
  }
  return false;
}

bool waitForGpu(GpuHandoff policy, IDXGIKeyedMutex* mutex, UINT64 key) {
  if (policy == GpuHandoff::SameDevice) return true;
  if (policy != GpuHandoff::KeyedMutex || !mutex) return false;
  // A timeout is not a failure HRESULT, so SUCCEEDED would take it for an acquired mutex; only
  // S_OK counts.
  return mutex->AcquireSync(key, DWORD(kGpuWaitPolls * kGpuWaitPollIntervalMs)) == S_OK;
}

bool handOverGpu(IDXGIKeyedMutex* mutex, UINT64 key) { return mutex && SUCCEEDED(mutex->ReleaseSync(key)); }

bool D3D11GpuHandoff::waitForGpu(GpuHandoff policy, ID3D11Device* device) {
  if (policy == GpuHandoff::SameDevice) return true;
  if (!device) return false;
  // A query works only with the device that made it, so another device drops the cached set.
  if (device != device_.Get() || !query_) {
    reset();
    device_ = device;
    device->GetImmediateContext(context_.GetAddressOf());
  }
  return ostrel::waitForGpu(policy, context_.Get(), query_);
}

void D3D11GpuHandoff::reset() {
  query_.Reset();
  context_.Reset();
  device_.Reset();
}

}  // namespace ostrel
