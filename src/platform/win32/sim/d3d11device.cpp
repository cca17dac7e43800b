// The simulated ID3D11Device (with its IDXGIDevice side) and the objects it creates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "simcore.h"
#include "validation.h"

namespace winsim_impl {

namespace {

// Shared handles. Legacy handles (GetSharedHandle) name a texture while it lives and need no
// closing; NT handles (CreateSharedHandle) are new for every call, keep the texture alive and stay
// open until CloseHandle, like kernel handles.
struct SharedHandles {
  std::mutex mutex;  // guards: next, legacy, nt
  // Both kinds of handle draw on this one counter, so a legacy handle and an NT handle never share
  // a value. It is raised by 4 before use, which makes the first handle 0x1004.
  uintptr_t next = 0x1000;
  // Weak references, so an entry here does not keep a texture alive. Entries whose texture is gone
  // stay until shareStorage walks over them.
  std::map<uintptr_t, std::weak_ptr<TextureStorage>> legacy;
  std::map<uintptr_t, std::shared_ptr<TextureStorage>> nt;
};
// Allocated once and never deleted, so the table can still be used by objects that are destroyed
// during program exit.
SharedHandles& sharedHandles() {
  static SharedHandles* h = new SharedHandles;
  return *h;
}

struct Published {
  std::mutex mutex;  // guards: map
  // The key is the exact interface address. An object with several base classes has several
  // addresses, so publishing, finding and withdrawing must use the same cast.
  std::map<const void*, PublishedObject> map;
};
Published& published() {
  static Published* p = new Published;
  return *p;
}

bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

std::string luidText(const LUID& l) {
  char text[32];
  std::snprintf(text, sizeof text, "%08lx:%08lx", static_cast<unsigned long>(l.HighPart),
                static_cast<unsigned long>(l.LowPart));
  return text;
}

// Hands the reference a new object is born with to the caller, which is why there is no AddRef. T
// is given explicitly at the calls so that the implementation pointer converts to its interface
// type.
template <class T>
HRESULT giveOut(T* object, T** out) {
  *out = object;
  return S_OK;
}

bool knownTextureFormat(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_NV12:
      return true;
    default:
      return false;
  }
}

// Which view formats may look at a texture format (NV12: R8 luma, R8G8 chroma).
bool viewFits(DXGI_FORMAT texture, DXGI_FORMAT view) {
  // The view format picks the plane of an NV12 texture, so NV12 itself is no valid view format.
  // Every other texture format accepts only itself.
  if (texture == DXGI_FORMAT_NV12) return view == DXGI_FORMAT_R8_UNORM || view == DXGI_FORMAT_R8G8_UNORM;
  return texture == view;
}

}  // namespace

// Returns the same handle for the same storage as long as that storage lives, so repeated calls
// add no entries. The search also sweeps out dead entries, but only those it meets before a match.
HANDLE shareStorage(const std::shared_ptr<TextureStorage>& storage) {
  auto& h = sharedHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  for (auto it = h.legacy.begin(); it != h.legacy.end();) {
    const std::shared_ptr<TextureStorage> held = it->second.lock();
    if (held == storage) return reinterpret_cast<HANDLE>(it->first);
    it = held ? std::next(it) : h.legacy.erase(it);  // the memory behind the handle is gone
  }
  // The compound assignment yields the raised value, so id is the new counter value and not the
  // old one.
  const uintptr_t id = h.next += 4;
  h.legacy[id] = storage;
  return reinterpret_cast<HANDLE>(id);
}

// Gives null both for an unknown handle and for one whose texture has died. A non-null result is a
// strong reference, so the memory stays valid while the caller works with it.
std::shared_ptr<TextureStorage> openSharedStorage(HANDLE handle) {
  auto& h = sharedHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.legacy.find(reinterpret_cast<uintptr_t>(handle));
  return it == h.legacy.end() ? nullptr : it->second.lock();
}

// Lays out zeroed memory for a texture. The top levels of all slices lie in one block, slicePitch
// apart, while each lower level has a buffer of its own. MipLevels must already be resolved: with
// 0 no level would get an entry in the mip tables.
std::shared_ptr<TextureStorage> makeTextureStorage(const D3D11_TEXTURE2D_DESC& d) {
  auto storage = std::make_shared<TextureStorage>();
  storage->desc = d;
  const UINT bpp = bytesPerTexel(d.Format);
  storage->rowPitch = rowPitchFor(d.Width * bpp);
  // A second plane follows the first within the same slice and uses the same row pitch, so a slice
  // is as tall as both planes together.
  const UINT rows = planeRows(d, 0) + (planeCount(d.Format) > 1 ? planeRows(d, 1) : 0);
  storage->slicePitch = storage->rowPitch * rows;
  // The product is formed in size_t because slices times slice size can pass 32 bits for large
  // arrays.
  storage->bytes.assign(size_t(storage->slicePitch) * d.ArraySize, 0);
  // Entry 0 stays 0, since the top level uses rowPitch. The other entries are indexed directly by
  // level.
  storage->mipRowPitch.assign(d.MipLevels, 0);
  // Sizes halve per level but never drop below 1: a width of 5 gives 2 at level 1 and 1 at level
  // 2.
  for (UINT level = 1; level < d.MipLevels; ++level)
    storage->mipRowPitch[level] = rowPitchFor(std::max(1u, d.Width >> level) * bpp);
  // Buffers are appended slice by slice and level by level within a slice. With 2 slices and 3
  // levels the order is slice 0 level 1, slice 0 level 2, slice 1 level 1, slice 1 level 2, so
  // level L of slice S is at S * (MipLevels - 1) + L - 1.
  for (UINT slice = 0; slice < d.ArraySize; ++slice) {
    for (UINT level = 1; level < d.MipLevels; ++level)
      storage->mipBytes.emplace_back(size_t(storage->mipRowPitch[level]) * std::max(1u, d.Height >> level), 0);
  }
  storage->mapped.assign(storage->subresourceCount(), false);
  return storage;
}

// Publishing an address again replaces its record. An address can be reused by a later object, so
// whoever publishes one must withdraw it before the object's memory is freed.
void publishObject(const void* iface, const PublishedObject& object) {
  auto& p = published();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.map[iface] = object;
}

void withdrawObject(const void* iface) {
  auto& p = published();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.map.erase(iface);
}

// Pass a null out to ask only whether the address is published. The record is copied under the
// lock, so a later withdrawal does not change what the caller got.
bool findPublished(const void* iface, PublishedObject* out) {
  auto& p = published();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.map.find(iface);
  if (it == p.map.end()) return false;
  if (out) *out = it->second;
  return true;
}

// --- Texture2D ---

HRESULT Texture2D::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Only the request for IDXGIResource can be made to fail by injection. The output is already
  // null by then, so a failure leaves no stale pointer behind.
  if (riid == __uuidof(IDXGIResource)) {
    if (HRESULT hr = injected("ID3D11Texture2D::QueryInterface(IDXGIResource)"); FAILED(hr)) return hr;
  }
  // Texture2D has several interface bases, so each id must be answered with a cast to the matching
  // base. IUnknown goes through ID3D11Texture2D every time, because COM compares object identity
  // by that pointer. The keyed mutex is offered only when the texture was created with its flag.
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11Resource) ||
      riid == __uuidof(ID3D11Texture2D)) {
    *object = static_cast<ID3D11Texture2D*>(this);
  } else if (riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDeviceSubObject) ||
             riid == __uuidof(IDXGIResource) || riid == __uuidof(IDXGIResource1)) {
    *object = static_cast<IDXGIResource1*>(this);
  } else if (riid == __uuidof(IDXGIKeyedMutex) && (storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) {
    *object = static_cast<IDXGIKeyedMutex*>(this);
  } else {
    return E_NOINTERFACE;
  }
  addRef();
  return S_OK;
}

// The parent of a texture is its device, so null checks and reference counting are those of
// GetDevice.
HRESULT Texture2D::GetParent(REFIID riid, void** parent) { return GetDevice(riid, parent); }

HRESULT Texture2D::GetDevice(REFIID riid, void** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  // getDevice returns a counted reference. The query adds the caller's own and the Release below
  // drops the temporary one, so exactly one reference is left on success and none on failure.
  ID3D11Device* d = nullptr;
  getDevice(&d);
  if (!d) return E_FAIL;
  const HRESULT hr = d->QueryInterface(riid, device);
  d->Release();
  return hr;
}

// The two flag tests work as a pair: a texture with SHARED and SHARED_NTHANDLE passes the first
// and is refused by the second. Calling again on a shareable texture returns the same handle,
// because shareStorage looks the storage up first.
HRESULT Texture2D::GetSharedHandle(HANDLE* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = nullptr;
  if (HRESULT hr = injected("IDXGIResource::GetSharedHandle"); FAILED(hr)) return hr;
  // Shared resources and keyed-mutex ones have a legacy handle.
  if (!(storage_->desc.MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)))
    return refuse(DXGI_ERROR_INVALID_CALL, "DXGI", "GetSharedHandle", "shared-handle-flags",
                  "the resource was not created with D3D11_RESOURCE_MISC_SHARED");
  // A resource shared through NT handles has no legacy handle.
  if (storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)
    return refuse(DXGI_ERROR_INVALID_CALL, "DXGI", "GetSharedHandle", "shared-handle-flags",
                  "a resource shared through NT handles has no legacy handle (use CreateSharedHandle)");
  *handle = shareStorage(storage_);
  return S_OK;
}

// The security attributes and the name are ignored. The access mask is checked but not stored, so
// it does not limit what an opener may do with the texture.
HRESULT Texture2D::CreateSharedHandle(const SECURITY_ATTRIBUTES*, DWORD access, LPCWSTR, HANDLE* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = nullptr;
  if (HRESULT hr = injected("IDXGIResource1::CreateSharedHandle"); FAILED(hr)) return hr;
  if (!(storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE))
    return refuse(E_INVALIDARG, "DXGI", "CreateSharedHandle", "shared-handle-flags",
                  "the resource was not created with D3D11_RESOURCE_MISC_SHARED_NTHANDLE");
  const DWORD known = DWORD(DXGI_SHARED_RESOURCE_READ) | DWORD(DXGI_SHARED_RESOURCE_WRITE);
  // Read, write or both pass. Zero or a single bit beyond those two is refused.
  if (access == 0 || (access & ~known))
    return refuse(E_INVALIDARG, "DXGI", "CreateSharedHandle", "shared-handle-access",
                  "access must be DXGI_SHARED_RESOURCE_READ and/or DXGI_SHARED_RESOURCE_WRITE");
  auto& h = sharedHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  const uintptr_t id = h.next += 4;
  // This strong reference keeps the texture memory alive after the Texture2D is gone, until
  // closeNTHandle removes the entry.
  h.nt[id] = storage_;
  *handle = reinterpret_cast<HANDLE>(id);
  return S_OK;
}

// --- the other children ---

HRESULT Buffer::QueryInterface(REFIID riid, void** object) {
  // Unlike a texture, a buffer lists no DXGI interface here, so there is no way from it to the
  // shared-handle calls.
  return answerQuery<ID3D11Buffer>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(ID3D11Resource), __uuidof(ID3D11Buffer)});
}

HRESULT InputLayout::QueryInterface(REFIID riid, void** object) {
  return answerQuery<ID3D11InputLayout>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(ID3D11InputLayout)});
}

HRESULT Query::QueryInterface(REFIID riid, void** object) {
  return answerQuery<ID3D11Query>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(ID3D11Asynchronous), __uuidof(ID3D11Query)});
}

// --- Adapter ---

HRESULT Adapter::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (HRESULT hr = injected("IDXGIAdapter::QueryInterface"); FAILED(hr)) return hr;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIAdapter) ||
      riid == __uuidof(IDXGIAdapter1)) {
    addRef();
    *object = static_cast<IDXGIAdapter1*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT Adapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
  if (!desc) return E_INVALIDARG;
  if (HRESULT hr = injected("IDXGIAdapter1::GetDesc1"); FAILED(hr)) return hr;
  winsim::AdapterDesc a;
  {
    // The description is copied out under the lock and converted afterwards, which keeps the lock
    // short.
    std::lock_guard<std::mutex> lock(state_->mutex);
    a = state_->adapter;
  }
  // Clearing first terminates the description text and gives defined values to the fields that are
  // not set below.
  std::memset(desc, 0, sizeof(*desc));
  // Description holds 128 characters; stopping at 127 leaves the last one as the terminator.
  const size_t n = std::min<size_t>(a.description.size(), 127);
  for (size_t i = 0; i < n; ++i) desc->Description[i] = a.description[i];
  desc->VendorId = a.vendorId;
  desc->DeviceId = a.deviceId;
  desc->AdapterLuid = a.luid;
  // 512 shifted left by 20 is 536870912 bytes, that is 512 MiB, whatever the adapter description
  // says.
  desc->DedicatedVideoMemory = size_t(512) << 20;
  return S_OK;
}

// DXGI_ADAPTER_DESC1 begins with the same fields as DXGI_ADAPTER_DESC and adds its flags at the
// end, so copying the shorter size takes exactly the common part. An injected GetDesc1 failure
// also fails this call.
HRESULT Adapter::GetDesc(DXGI_ADAPTER_DESC* desc) {
  if (!desc) return E_INVALIDARG;
  DXGI_ADAPTER_DESC1 d1;
  if (HRESULT hr = GetDesc1(&d1); FAILED(hr)) return hr;
  std::memcpy(desc, &d1, sizeof(*desc));
  return S_OK;
}

// --- Device ---

Device::Device() : state_(std::make_shared<DeviceState>()) {
  // A plain back pointer, not a reference: the state may outlive the device, so com has to be
  // cleared under lifeMutex before the device's memory goes.
  state_->com = this;
  // The cast matters: the destructor withdraws the same ID3D11Device address, and another base's
  // address would leave a stale entry.
  publishObject(static_cast<ID3D11Device*>(this), {Api::D3D11, state_.get(), static_cast<ID3D11Device*>(this), nullptr, false});
  state_->adapter = defaultAdapterDesc();
  // The context shares the state rather than pointing to the device, which lets it outlive the
  // device without dangling.
  context_ = new Context(state_);
}

Device::~Device() {
  // Bound objects go with the pipeline; a context still referenced elsewhere lives on, detached.
  context_->ClearState();
  context_->Release();
  // Release has already cleared com on its way here. Doing it again is harmless and covers any
  // other route to the destructor.
  std::lock_guard<std::mutex> lock(state_->lifeMutex);
  state_->com = nullptr;
  withdrawObject(static_cast<ID3D11Device*>(this));
}

// Dropping the last reference does not always delete the device. It stays if a child handed it out
// again in the meantime, or if the program still holds children; only otherwise is it destroyed.
// The pipeline is cleared before the children are counted, or objects that are merely bound would
// keep the device alive.
ULONG Device::Release() {
  const ULONG left = dropRef();
  if (left != 0) return left;
  // What only the pipeline still holds goes now; children the program holds keep the device.
  context_->ClearState();
  {
    // The reference count, the child count and com are examined and changed as one step under this
    // lock, so that handing the device out through a child cannot slip in between the decision and
    // its effect.
    std::lock_guard<std::mutex> lock(state_->lifeMutex);
    if (refs() != 0) return 0;  // a child handed the device out again meanwhile
    if (state_->children != 0) {
      // Marks a device with no references of its own that lives on for its children. com stays set
      // because the device still exists.
      state_->unreferenced = true;
      return 0;
    }
    // Cleared before the lock is let go, so nobody who takes the lock afterwards finds a pointer
    // to a device that is about to be deleted.
    state_->com = nullptr;
  }
  // Must stay outside the locked block: the destructor locks lifeMutex itself, and a std::mutex
  // cannot be locked twice by one thread.
  delete this;
  return 0;
}

HRESULT Device::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (HRESULT hr = injected("ID3D11Device::QueryInterface"); FAILED(hr)) return hr;
  // All ID3D11Device versions and IUnknown share one pointer, which keeps the identity of the
  // object stable across queries.
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Device) || riid == __uuidof(ID3D11Device1) ||
      riid == __uuidof(ID3D11Device2) || riid == __uuidof(ID3D11Device3)) {
    *object = static_cast<ID3D11Device3*>(this);
  } else if (riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDevice)) {
    *object = static_cast<IDXGIDevice*>(this);
  } else if (riid == __uuidof(ID3D11Multithread) && context_) {
    // Returns at once because the context's query counts its own reference; the addRef below would
    // add one to the device that nobody releases.
    return context_->QueryInterface(riid, object);  // the protection is the immediate context's
  } else {
    return E_NOINTERFACE;
  }
  addRef();
  return S_OK;
}

// The common start of the creating and opening methods. They null their output before it and check
// most arguments after it, so a removed device answers DXGI_ERROR_DEVICE_REMOVED even when the
// description is bad too.
HRESULT Device::checkCreate(const char* call) {
  if (HRESULT hr = injected(call); FAILED(hr)) return hr;
  if (state_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  return S_OK;
}

HRESULT Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                             ID3D11Buffer** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateBuffer"); FAILED(hr)) return hr;
  if (!desc || desc->ByteWidth == 0) return E_INVALIDARG;
  // Constant buffers are sized in 16-byte registers: 32 bytes pass, 20 are refused.
  if ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16 != 0) return E_INVALIDARG;
  if (desc->Usage == D3D11_USAGE_IMMUTABLE && !init) return E_INVALIDARG;
  if (desc->Usage == D3D11_USAGE_DYNAMIC && !(desc->CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)) return E_INVALIDARG;
  if (desc->Usage == D3D11_USAGE_DEFAULT && desc->CPUAccessFlags) return E_INVALIDARG;
  if (init && !init->pSysMem) return E_INVALIDARG;
  // A null out asks only for validation. S_FALSE means the description is good; nothing is
  // allocated or recorded. The other Create methods follow the same rule.
  if (!out) return S_FALSE;
  auto* b = new Buffer(state_, *desc);
  // Reads exactly ByteWidth bytes from the caller's memory. The pitches mean nothing for a buffer
  // and are ignored.
  if (init) std::memcpy(b->bytes().data(), init->pSysMem, desc->ByteWidth);
  {
    // The state is shared with the context and the adapters, so the record is added and the list
    // trimmed under its lock.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->createdBuffers.push_back(*desc);
    trimRecords(state_->createdBuffers, kKeptRecords);
  }
  return giveOut<ID3D11Buffer>(b, out);
}

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                ID3D11Texture2D** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateTexture2D"); FAILED(hr)) return hr;
  // Descriptions the runtime refuses; the debug layer says what was wrong.
  auto bad = [](const char* what) { return refuse(E_INVALIDARG, "D3D11", "CreateTexture2D", "texture-desc", what); };
  if (!desc) return bad("no description");
  // A copy, because MipLevels may be filled in below. The storage and the creation record both get
  // this resolved version, never a MipLevels of 0.
  D3D11_TEXTURE2D_DESC d = *desc;
  if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) return bad("a size outside 1..16384");
  // Counts the halvings until the larger side is gone. For a side of 5 the shifts give 2, 1, 0, so
  // the chain has 3 levels; a side of 256 has 9.
  UINT fullChain = 1;
  while ((std::max(d.Width, d.Height) >> fullChain) != 0) ++fullChain;
  if (d.MipLevels == 0) d.MipLevels = fullChain;  // 0 asks for the whole chain
  if (d.MipLevels > fullChain || d.ArraySize == 0 || d.ArraySize > 2048)
    return bad("more mip levels than the size has, or an array size outside 1..2048");
  if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return bad("multisampling is not supported here");
  if (!knownTextureFormat(d.Format)) return bad("a format the device does not support for textures");
  // The chroma plane has half the size in both directions, hence the even sides. MipLevels 0 has
  // already become the full chain, which is at least 2 for an even size, so NV12 has to ask for 1
  // explicitly.
  if (d.Format == DXGI_FORMAT_NV12 && (d.Width % 2 || d.Height % 2 || d.MipLevels != 1))
    return bad("an NV12 texture needs an even size and one mip level");
  winsim::AdapterDesc adapter;
  {
    // Taken once, so that the checks below and the LUID stamped on the storage come from the same
    // adapter description.
    std::lock_guard<std::mutex> lock(state_->mutex);
    adapter = state_->adapter;
  }
  // NV12 textures other devices can open exist only where the driver says so.
  const UINT sharing = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE |
                       D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  if (d.Format == DXGI_FORMAT_NV12 && (d.MiscFlags & sharing) && !adapter.extendedNV12SharedTextureSupported)
    return refuse(
        E_INVALIDARG, "D3D11", "CreateTexture2D", "nv12-sharing",
        "a shared NV12 texture on a device without ExtendedNV12SharedTextureSupported (D3D11_FEATURE_D3D11_OPTIONS4)");
  switch (d.Usage) {
    case D3D11_USAGE_DEFAULT:
      if (d.CPUAccessFlags) return bad("D3D11_USAGE_DEFAULT takes no CPU access");
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (d.CPUAccessFlags || !init) return bad("D3D11_USAGE_IMMUTABLE needs initial data and no CPU access");
      break;
    case D3D11_USAGE_DYNAMIC:
      // The comparison is exact: write access combined with read access is refused as well.
      if (d.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || d.ArraySize != 1 || d.MipLevels != 1)
        return bad("D3D11_USAGE_DYNAMIC needs CPU write access, one slice and one mip level");
      if (d.Format == DXGI_FORMAT_NV12 && (d.BindFlags & D3D11_BIND_SHADER_RESOURCE) && !adapter.dynamicNV12Supported)
        return bad("this driver has no dynamic NV12 textures a shader reads");
      break;
    case D3D11_USAGE_STAGING:
      if (d.BindFlags || !d.CPUAccessFlags) return bad("D3D11_USAGE_STAGING needs CPU access and no bind flags");
      break;
    default:
      return bad("an unknown usage");
  }
  if ((d.MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) &&
      d.Usage != D3D11_USAGE_DEFAULT)
    return bad("only D3D11_USAGE_DEFAULT resources are shared");
  // The NT-handle flag only says how a texture is shared, so on its own it is refused; one of the
  // two sharing flags has to come with it.
  if ((d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) && !(d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) &&
      !(d.MiscFlags & D3D11_RESOURCE_MISC_SHARED))
    return bad("D3D11_RESOURCE_MISC_SHARED_NTHANDLE needs SHARED or SHARED_KEYEDMUTEX");
  // Checks the first entry only. The entries of further subresources are checked in the copy loop.
  if (init && !init->pSysMem) return bad("initial data without memory");
  if (!out) return S_FALSE;

  std::shared_ptr<TextureStorage> storage = makeTextureStorage(d);
  // OpenSharedResource and OpenSharedResource1 compare this LUID with the one of the opening
  // device, so it must be set before a handle can be made.
  storage->adapterLuid = adapter.luid;
  if (init) {
    const UINT bpp = bytesPerTexel(d.Format);
    const UINT rows = planeRows(d, 0) + (planeCount(d.Format) > 1 ? planeRows(d, 1) : 0);
    // One entry per subresource, in subresource order.
    for (UINT i = 0; i < storage->subresourceCount(); ++i) {
      const TextureStorage::Sub sub = storage->sub(i);
      // Subresources are numbered level first, then slice: with 3 levels, 0 and 3 are the top
      // levels of slices 0 and 1. Only a top level can have a second plane, so it copies the rows
      // of both planes while lower levels copy their own height.
      const UINT subRows = i % d.MipLevels == 0 ? rows : sub.height;
      const auto* src = static_cast<const uint8_t*>(init[i].pSysMem);
      // Leaving here loses nothing: the storage frees itself and no record has been made yet.
      if (!src) return E_INVALIDARG;
      // Copied row by row because the caller's pitch and the storage's pitch may differ. Only the
      // texels of a row are copied, not its padding.
      for (UINT y = 0; y < subRows; ++y)
        std::memcpy(sub.data + size_t(y) * sub.rowPitch, src + size_t(y) * init[i].SysMemPitch, size_t(sub.width) * bpp);
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->createdTextures.push_back(d);
    trimRecords(state_->createdTextures, kKeptRecords);
  }
  return giveOut<ID3D11Texture2D>(new Texture2D(state_, std::move(storage)), out);
}

HRESULT Device::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                         ID3D11ShaderResourceView** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateShaderResourceView"); FAILED(hr)) return hr;
  // The cast gives null for a null resource as well as for a buffer, so only textures get past the
  // next line.
  auto* tex = dynamic_cast<Texture2D*>(resource);
  if (!tex) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& td = tex->storage()->desc;
  if (!(td.BindFlags & D3D11_BIND_SHADER_RESOURCE)) {
    reportViolation("D3D11", "CreateShaderResourceView", "srv-bind-flags",
                    "a shader-resource view of a resource created without D3D11_BIND_SHADER_RESOURCE");
    return E_INVALIDARG;
  }
  D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
  if (desc) {
    vd = *desc;
  } else {
    if (td.Format == DXGI_FORMAT_NV12) return E_INVALIDARG;  // a plane must be chosen by format
    vd.Format = td.Format;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    vd.Texture2D.MostDetailedMip = 0;
    vd.Texture2D.MipLevels = 1;
  }
  if (!viewFits(td.Format, vd.Format)) return E_INVALIDARG;
  // Draws sample the top level only, so views start there.
  auto mipsOk = [&td](UINT mostDetailed, UINT levels) {
    // UINT(-1) stands for all levels from the first one on. A texture with 3 levels accepts -1, 1,
    // 2 and 3, and refuses 0 and 4.
    return mostDetailed == 0 && (levels == UINT(-1) || (levels >= 1 && levels <= td.MipLevels));
  };
  if (vd.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D) {
    if (!mipsOk(vd.Texture2D.MostDetailedMip, vd.Texture2D.MipLevels)) return E_INVALIDARG;
  } else if (vd.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY) {
    if (vd.Texture2DArray.FirstArraySlice + vd.Texture2DArray.ArraySize > td.ArraySize ||
        !mipsOk(vd.Texture2DArray.MostDetailedMip, vd.Texture2DArray.MipLevels))
      return E_INVALIDARG;
  } else {
    return E_INVALIDARG;
  }
  // Compares the shared state, not the memory. A texture opened through a handle is a new
  // Texture2D with the opening device's state, so it passes on that device while the original
  // object would not.
  if (tex->state() != state_)
    return refuse(E_INVALIDARG, "D3D11", "CreateShaderResourceView", "cross-device-use",
                  "the resource was created on another device");
  if (!out) return S_FALSE;
  return giveOut<ID3D11ShaderResourceView>(new ShaderResourceView(state_, resource, vd), out);
}

HRESULT Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                       ID3D11RenderTargetView** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateRenderTargetView"); FAILED(hr)) return hr;
  auto* tex = dynamic_cast<Texture2D*>(resource);
  if (!tex || tex->state() != state_) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& td = tex->storage()->desc;
  if (!(td.BindFlags & D3D11_BIND_RENDER_TARGET)) {
    reportViolation("D3D11", "CreateRenderTargetView", "rtv-bind-flags",
                    "a render-target view of a resource created without D3D11_BIND_RENDER_TARGET");
    return E_INVALIDARG;
  }
  D3D11_RENDER_TARGET_VIEW_DESC vd{};
  vd.Format = td.Format;
  vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  if (desc) vd = *desc;
  // Draws here render into the top level of one-slice, one- to four-channel textures.
  if (vd.ViewDimension != D3D11_RTV_DIMENSION_TEXTURE2D || vd.Texture2D.MipSlice != 0 || td.ArraySize != 1 ||
      vd.Format != td.Format || td.Format == DXGI_FORMAT_NV12 || bytesPerTexel(td.Format) == 0)
    return E_INVALIDARG;
  if (!out) return S_FALSE;
  return giveOut<ID3D11RenderTargetView>(new RenderTargetView(state_, resource, vd), out);
}

HRESULT Device::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                  SIZE_T size, ID3D11InputLayout** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateInputLayout"); FAILED(hr)) return hr;
  if (!elements || count == 0 || count > 32) return E_INVALIDARG;
  if (spirvStage(code, size) != 0) return E_INVALIDARG;  // needs the vertex program's input signature
  std::vector<winsim::InputElement> list;
  for (UINT i = 0; i < count; ++i) {
    const D3D11_INPUT_ELEMENT_DESC& e = elements[i];
    // A size of 0 from bytesPerTexel marks a format that cannot be used here. Slots run from 0 to
    // 15.
    if (!e.SemanticName || bytesPerTexel(e.Format) == 0 || e.InputSlot >= 16) return E_INVALIDARG;
    winsim::InputElement ie;
    ie.semantic = e.SemanticName;
    ie.semanticIndex = e.SemanticIndex;
    ie.format = e.Format;
    ie.inputSlot = e.InputSlot;
    // Passed on as given; D3D11_APPEND_ALIGNED_ELEMENT is not turned into a real offset here.
    ie.offset = e.AlignedByteOffset;
    ie.slotClass = e.InputSlotClass;
    list.push_back(std::move(ie));
  }
  if (!out) return S_FALSE;
  return giveOut<ID3D11InputLayout>(new InputLayout(state_, std::move(list)), out);
}

HRESULT Device::CreateVertexShader(const void* code, SIZE_T size, ID3D11ClassLinkage*, ID3D11VertexShader** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateVertexShader"); FAILED(hr)) return hr;
  // Shader code is SPIR-V here. Stage 0 is the vertex model, and the -1 for malformed code fails
  // the same test.
  if (spirvStage(code, size) != 0) return E_INVALIDARG;
  if (!out) return S_FALSE;
  const auto* p = static_cast<const uint8_t*>(code);
  // The shader keeps its own copy of the code, so the caller may free its buffer after the call.
  return giveOut<ID3D11VertexShader>(new VertexShader(state_, std::vector<uint8_t>(p, p + size)), out);
}

HRESULT Device::CreatePixelShader(const void* code, SIZE_T size, ID3D11ClassLinkage*, ID3D11PixelShader** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreatePixelShader"); FAILED(hr)) return hr;
  // 4 is the fragment execution model of SPIR-V, which is what D3D calls a pixel shader.
  if (spirvStage(code, size) != 4) return E_INVALIDARG;
  if (!out) return S_FALSE;
  const auto* p = static_cast<const uint8_t*>(code);
  return giveOut<ID3D11PixelShader>(new PixelShader(state_, std::vector<uint8_t>(p, p + size)), out);
}

HRESULT Device::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateBlendState"); FAILED(hr)) return hr;
  if (!desc) return E_INVALIDARG;
  for (const auto& rt : desc->RenderTarget) {
    // Targets with blending off are not checked, so their factors and operations may be left at
    // zero.
    if (!rt.BlendEnable) continue;
    if (rt.SrcBlend < D3D11_BLEND_ZERO || rt.DestBlend < D3D11_BLEND_ZERO || rt.BlendOp < D3D11_BLEND_OP_ADD ||
        rt.BlendOp > D3D11_BLEND_OP_MAX || rt.SrcBlendAlpha < D3D11_BLEND_ZERO ||
        rt.DestBlendAlpha < D3D11_BLEND_ZERO || rt.BlendOpAlpha < D3D11_BLEND_OP_ADD ||
        rt.BlendOpAlpha > D3D11_BLEND_OP_MAX)
      return E_INVALIDARG;
  }
  if (!out) return S_FALSE;
  return giveOut<ID3D11BlendState>(new BlendState(state_, *desc), out);
}

HRESULT Device::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateSamplerState"); FAILED(hr)) return hr;
  if (!desc) return E_INVALIDARG;
  auto addressOk = [](D3D11_TEXTURE_ADDRESS_MODE m) { return m >= D3D11_TEXTURE_ADDRESS_WRAP && m <= 5; };
  if (!addressOk(desc->AddressU) || !addressOk(desc->AddressV) || !addressOk(desc->AddressW)) return E_INVALIDARG;
  // NaN needs its own test, since every comparison with NaN is false and the MinLOD > MaxLOD check
  // would let it through.
  if (desc->MaxAnisotropy > 16 || std::isnan(desc->MinLOD) || std::isnan(desc->MaxLOD) ||
      desc->MinLOD > desc->MaxLOD)
    return E_INVALIDARG;
  if (!out) return S_FALSE;
  return giveOut<ID3D11SamplerState>(new SamplerState(state_, *desc), out);
}

HRESULT Device::CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** out) {
  if (out) *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::CreateQuery"); FAILED(hr)) return hr;
  if (!desc || desc->Query != D3D11_QUERY_EVENT) return E_INVALIDARG;
  if (!out) return S_FALSE;
  return giveOut<ID3D11Query>(new Query(state_, *desc), out);
}

HRESULT Device::OpenSharedResource(HANDLE handle, REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device::OpenSharedResource"); FAILED(hr)) return hr;
  // From here on this reference keeps the memory alive even if the exporting texture is released.
  // An NT handle gives null, because only the legacy table is searched.
  std::shared_ptr<TextureStorage> storage = openSharedStorage(handle);
  if (!storage)
    return refuse(E_INVALIDARG, "D3D11", "OpenSharedResource", "shared-handle-invalid",
                  "not the legacy share handle of a live resource");
  {
    // A legacy handle names memory of one adapter: only devices of that adapter open it.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!sameLuid(storage->adapterLuid, state_->adapter.luid))
      return refuse(E_INVALIDARG, "D3D11", "OpenSharedResource", "share-handle-adapter",
                    "the share handle was made on another adapter (LUID " + luidText(storage->adapterLuid) +
                        ", this device's " + luidText(state_->adapter.luid) + ")");
  }
  return openStorage(std::move(storage), riid, out);
}

HRESULT Device::OpenSharedResource1(HANDLE handle, REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT hr = checkCreate("ID3D11Device1::OpenSharedResource1"); FAILED(hr)) return hr;
  std::shared_ptr<TextureStorage> storage;
  {
    auto& h = sharedHandles();
    // The table lock ends with this block, before the state's lock is taken below, so this call
    // never holds the two together.
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.nt.find(reinterpret_cast<uintptr_t>(handle));
    if (it != h.nt.end()) storage = it->second;
  }
  if (!storage)
    return refuse(E_INVALIDARG, "D3D11", "OpenSharedResource1", "shared-handle-invalid",
                  "not an open NT handle of a shared resource");
  {
    // Sharing reaches only devices of the adapter that holds the memory.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!sameLuid(storage->adapterLuid, state_->adapter.luid))
      return refuse(E_INVALIDARG, "D3D11", "OpenSharedResource1", "nt-handle-adapter",
                    "the NT handle's resource lives on another adapter (LUID " + luidText(storage->adapterLuid) +
                        ", this device's " + luidText(state_->adapter.luid) + ")");
  }
  return openStorage(std::move(storage), riid, out);
}

// Wraps existing storage in a new texture of this device, so both devices see the same bytes. The
// query adds the caller's reference and the Release drops the initial one: on success one
// reference remains, and on a refused riid the texture is destroyed here.
HRESULT Device::openStorage(std::shared_ptr<TextureStorage> storage, REFIID riid, void** out) {
  auto* tex = new Texture2D(state_, std::move(storage));
  const HRESULT hr = tex->QueryInterface(riid, out);
  tex->Release();
  return hr;
}

// Counts handles, not textures: a texture with three open NT handles adds 3, whichever device made
// them.
long openNTHandles() {
  auto& h = sharedHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  return long(h.nt.size());
}

bool closeNTHandle(HANDLE handle) {
  auto& h = sharedHandles();
  std::shared_ptr<TextureStorage> last;  // dropped outside the lock
  // Locals are destroyed in reverse order, so the lock, declared after last, is released first.
  // Swapping the two declarations would free the texture memory while the table is locked.
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.nt.find(reinterpret_cast<uintptr_t>(handle));
  // Also the answer for legacy handles and for a handle that was closed before.
  if (it == h.nt.end()) return false;
  last = std::move(it->second);
  h.nt.erase(it);
  return true;
}

HRESULT Device::CheckFeatureSupport(D3D11_FEATURE feature, void* data, UINT size) {
  if (HRESULT hr = injected("ID3D11Device::CheckFeatureSupport"); FAILED(hr)) return hr;
  if (!data) return E_INVALIDARG;
  if (feature == D3D11_FEATURE_D3D11_OPTIONS4) {
    // The size must match exactly, as it is the only sign that data points to the expected
    // structure.
    if (size != sizeof(D3D11_FEATURE_DATA_D3D11_OPTIONS4)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(state_->mutex);
    static_cast<D3D11_FEATURE_DATA_D3D11_OPTIONS4*>(data)->ExtendedNV12SharedTextureSupported =
        state_->adapter.extendedNV12SharedTextureSupported ? TRUE : FALSE;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT Device::GetDeviceRemovedReason() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->removedReason;
}

void Device::GetImmediateContext(ID3D11DeviceContext** context) {
  if (!context) return;
  // Each call hands out the same context with one more reference, which the caller has to release.
  context_->AddRef();
  *context = context_;
}

HRESULT Device::GetParent(REFIID riid, void** parent) {
  if (!parent) return E_POINTER;
  *parent = nullptr;
  // The adapter object is temporary: after the query only the reference behind parent, if any,
  // keeps it alive.
  IDXGIAdapter* adapter = nullptr;
  if (HRESULT hr = GetAdapter(&adapter); FAILED(hr)) return hr;
  const HRESULT hr = adapter->QueryInterface(riid, parent);
  adapter->Release();
  return hr;
}

HRESULT Device::GetAdapter(IDXGIAdapter** adapter) {
  if (!adapter) return E_INVALIDARG;
  *adapter = nullptr;
  // Each successful call makes a new Adapter over the same state, so two calls return different
  // pointers; compare adapters by their LUID instead.
  if (HRESULT hr = injected("IDXGIDevice::GetAdapter"); FAILED(hr)) return hr;
  *adapter = new Adapter(state_);
  return S_OK;
}

// Returns the execution model of the first entry point in a SPIR-V module, or -1 if the code is
// malformed or has no entry point. Only the instruction framing is checked, not the rest of the
// module.
int spirvStage(const void* code, SIZE_T size) {
  // The SPIR-V header is 5 words, so anything under 20 bytes has no complete header, and a module
  // is always whole words.
  if (!code || size < 20 || size % 4) return -1;
  const auto* w = static_cast<const uint32_t*>(code);
  const size_t n = size / 4;
  // The magic number is compared in the machine's own byte order, so a module stored in the
  // opposite order is refused.
  if (w[0] != 0x07230203u) return -1;
  for (size_t i = 5; i < n;) {
    // The first word of an instruction holds its length in words in the upper half and the opcode
    // in the lower: 0x0005000F is opcode 15 with 5 words, the first included.
    const uint32_t count = w[i] >> 16;
    const uint32_t op = w[i] & 0xffffu;
    // A length of 0 would keep the loop in place forever, and one past the end would read outside
    // the code.
    if (count == 0 || i + count > n) return -1;
    if (op == 15 && count >= 2) return int(w[i + 1]);  // OpEntryPoint: execution model
    i += count;
  }
  return -1;
}

}  // namespace winsim_impl

BOOL WINAPI CloseHandle(HANDLE object) {
  // An injected failure returns before the table is touched, so the handle is still open and can
  // be closed later.
  if (FAILED(winsim_impl::injected("CloseHandle"))) return FALSE;
  return winsim_impl::closeNTHandle(object) ? TRUE : FALSE;
}

HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE, UINT flags,
                                 const D3D_FEATURE_LEVEL* levels, UINT numLevels, UINT sdkVersion,
                                 ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                                 ID3D11DeviceContext** context) {
  // Cleared before any check, so each failing return leaves null outputs.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (HRESULT hr = winsim_impl::injected("D3D11CreateDevice"); FAILED(hr)) return hr;
  if (sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  // As in D3D11, an explicit adapter goes only with D3D_DRIVER_TYPE_UNKNOWN.
  if (adapter && driverType != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
  bool levelOk = !levels || numLevels == 0;
  // One acceptable level in the list is enough: 12_1 with 11_0 passes, 12_0 alone fails. No list
  // at all passes as well.
  for (UINT i = 0; levels && i < numLevels; ++i) levelOk = levelOk || levels[i] <= D3D_FEATURE_LEVEL_11_1;
  if (!levelOk) return E_INVALIDARG;
  if (featureLevel) *featureLevel = D3D_FEATURE_LEVEL_11_1;
  // Without outputs the call is a support probe. The feature level has already been written, so
  // the caller still learns it.
  if (!device && !context) return S_FALSE;
  auto* d = new winsim_impl::Device;
  d->creationFlags = flags;
  if (context) d->GetImmediateContext(context);
  if (device) {
    *device = d;
  } else {
    // The caller wanted only the context, which took its own reference above. The device is
    // dropped here, and its destructor gives up just the device's own reference to the context.
    d->Release();
  }
  return S_OK;
}
