// Process-wide parts of the simulation: injected faults, the live-object count, the default
// adapter and the row-pitch rule, and the format tables.
#include "simcore.h"
#include "profile.h"

#include <algorithm>
#include <map>
#include <set>

namespace winsim_impl {
namespace {

// A fault armed for one named call. It first lets skip calls through, then returns hr for
// remaining calls, after which injected() erases it. A stored remaining is never 0, because
// failCall treats 0 as a cancel.
struct Fault {
  HRESULT hr = S_OK;
  int remaining = 0;  // < 0: always
  int skip = 0;       // calls still to pass before the fault is due
};

struct Runtime {
  std::mutex mutex;  // guards: every field
  std::map<std::string, Fault> faults;
  std::map<std::string, int> delivered;
  std::set<std::string> reached;  // names of the fault seams called since the last clear
  winsim::AdapterDesc adapter;
  UINT pitchAlignment = 256;
  UINT pitchPadding = 64;
};

Runtime& runtime() {
  static Runtime* r = [] {
    auto* made = new Runtime;  // never destroyed: objects may die during static destruction
    // Only the starting value, taken once on first use; setDefaultAdapter replaces it later.
    made->adapter = processProfile().deviceAdapter;
    return made;
  }();
  return *r;
}

}  // namespace

HRESULT injected(const char* call) {
  Runtime& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Recorded before the lookup, so a seam counts as reached even when no fault is armed for it.
  r.reached.insert(call);
  auto it = r.faults.find(call);
  if (it == r.faults.end()) return S_OK;
  // With skip 2 and remaining 1, calls one and two pass, the third gets hr and the fourth passes
  // again because the entry is gone.
  if (it->second.skip > 0) {
    --it->second.skip;
    return S_OK;
  }
  // Copied out first, since the next line may erase the entry. A negative remaining is never
  // decremented, so that fault stays until it is replaced or cleared.
  const HRESULT hr = it->second.hr;
  if (it->second.remaining > 0 && --it->second.remaining == 0) r.faults.erase(it);
  // Kept apart from faults so that the count survives the erase of a used-up fault.
  ++r.delivered[call];
  return hr;
}

std::atomic<long>& liveObjects() {
  static std::atomic<long> count{0};
  return count;
}

std::atomic<int>& eventQueryHeldPolls() {
  static std::atomic<int> polls{0};
  return polls;
}

UINT rowPitchFor(UINT rowBytes) {
  Runtime& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  // An alignment of 0 means no rounding and keeps the division below defined.
  const UINT a = r.pitchAlignment ? r.pitchAlignment : 1;
  // The padding comes after the rounding: with 256 and 64, a row of 100 bytes gets 256 + 64 = 320,
  // and one of 7680 gets 7744.
  return (rowBytes + a - 1) / a * a + r.pitchPadding;
}

winsim::AdapterDesc defaultAdapterDesc() {
  Runtime& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.adapter;
}

UINT bytesPerTexel(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_NV12:
      return 1;
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_UINT:
    case DXGI_FORMAT_R16_UNORM:
      return 2;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
      return 4;
    case DXGI_FORMAT_R32G32_FLOAT:
      return 8;
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return 12;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return 16;
    default:
      // 0 marks a format the simulation has no texel size for.
      return 0;
  }
}

int planeCount(DXGI_FORMAT format) { return format == DXGI_FORMAT_NV12 ? 2 : 1; }

UINT planeRows(const D3D11_TEXTURE2D_DESC& desc, int plane) {
  return plane == 0 ? desc.Height : desc.Height / 2;
}

TextureStorage::Sub TextureStorage::sub(UINT subresource) {
  Sub out;
  // The zero test also protects the modulo and division below.
  if (desc.MipLevels == 0 || subresource >= subresourceCount()) return out;
  // With 3 mip levels, subresource 4 is level 1 of slice 1, found at mipBytes[1 * 2 + 1 - 1] =
  // mipBytes[2].
  const UINT level = subresource % desc.MipLevels;
  const UINT slice = subresource / desc.MipLevels;
  // Each level halves the size but never below one texel: 4x1 at level 2 is 1x1.
  out.width = std::max(1u, desc.Width >> level);
  out.height = std::max(1u, desc.Height >> level);
  if (level == 0) {
    out.data = bytes.data() + size_t(slice) * slicePitch;
    out.rowPitch = rowPitch;
    out.size = slicePitch;
  } else {
    std::vector<uint8_t>& m = mipBytes[size_t(slice) * (desc.MipLevels - 1) + level - 1];
    out.data = m.data();
    out.rowPitch = mipRowPitch[level];
    out.size = m.size();
  }
  return out;
}

DeviceChildBase::DeviceChildBase(std::shared_ptr<DeviceState> state, bool counted)
    : state_(std::move(state)), counted_(counted) {
  // The device itself holds a reference to its immediate context; counting that would keep
  // children above zero and the device would never end.
  if (!counted_) return;
  std::lock_guard<std::mutex> lock(state_->lifeMutex);
  ++state_->children;
}

DeviceChildBase::~DeviceChildBase() {
  if (!counted_) return;
  Device* last = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->lifeMutex);
    if (--state_->children == 0 && state_->unreferenced) {
      last = state_->com;
      // Cleared under the lock, so getDevice can no longer hand out a device about to be deleted.
      state_->com = nullptr;
      state_->unreferenced = false;
    }
  }
  delete last;  // outside the lock: its end releases more children
}

void DeviceChildBase::getDevice(ID3D11Device** device) {
  if (!device) return;
  *device = nullptr;
  std::lock_guard<std::mutex> lock(state_->lifeMutex);
  // Only the immediate context can outlive its device object; it then has none to give.
  if (Device* d = state_->com) {
    // Taken under lifeMutex, so the last child's destructor cannot choose the device for deletion
    // between the read and this reference.
    d->AddRef();
    // The device has a reference again, so the last child must no longer delete it.
    state_->unreferenced = false;
    *device = d;
  }
}

}  // namespace winsim_impl

// What the test seam (winsim::) forwards to.
namespace winsim_impl {
namespace seam {

using winsim::AdapterDesc;

void failCall(const std::string& call, HRESULT hr, int times) {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (times == 0) {
    r.faults.erase(call);
    return;
  }
  // Replaces any fault already armed for the call, including its pending skips; the delivered
  // count carries on.
  r.faults[call] = {hr, times, 0};
}

void failCallAfter(const std::string& call, int skip, HRESULT hr) {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Fires exactly once, and a negative skip counts as 0.
  r.faults[call] = {hr, 1, skip < 0 ? 0 : skip};
}

// Leaves the adapter, the row pitch and the held query polls as they were set.
void clearFaults() {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.faults.clear();
  r.delivered.clear();
  r.reached.clear();
}

std::vector<std::string> callsReached() {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  return {r.reached.begin(), r.reached.end()};
}

int faultsDelivered(const std::string& call) {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.delivered.find(call);
  // Calls passed by skip are not included.
  return it == r.delivered.end() ? 0 : it->second;
}

void setDefaultAdapter(const AdapterDesc& desc) {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.adapter = desc;
}


void setRowPitch(UINT alignment, UINT padding) {
  auto& r = runtime();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pitchAlignment = alignment;
  r.pitchPadding = padding;
}

}  // namespace seam
}  // namespace winsim_impl
