/*
 * Carries a test's requests into the simulation. Process-wide settings and counters go straight to
 * the simulation's own functions, while calls on a Direct3D 11 device, context, texture or buffer
 * first cast the interface pointer to the simulation's class. A null or foreign pointer then gives
 * a default, empty or false result, or the call does nothing. Device state is touched under the
 * state's mutex and context records under recordMutex, and both are handed out as copies. reset()
 * puts the process-wide settings back between tests.
 */
#include "winsim.h"

#include "../sim/profile.h"
#include "../sim/simcore.h"
#include "winsim_d3d9.h"

namespace winsim {

using namespace winsim_impl;

namespace {

// Null for a null pointer as well as for a device of another implementation, so callers test the
// result before using it.
Device* device(ID3D11Device* d) { return dynamic_cast<Device*>(d); }
Context* context(ID3D11DeviceContext* c) { return dynamic_cast<Context*>(c); }

}  // namespace

void failCall(const std::string& call, HRESULT hr, int times) { seam::failCall(call, hr, times); }
void failCallAfter(const std::string& call, int skip, HRESULT hr) { seam::failCallAfter(call, skip, hr); }
void clearFaults() { seam::clearFaults(); }
int faultsDelivered(const std::string& call) { return seam::faultsDelivered(call); }
std::vector<std::string> callsReached() { return seam::callsReached(); }
void setDefaultAdapter(const AdapterDesc& desc) { seam::setDefaultAdapter(desc); }
AdapterDesc defaultAdapter() { return defaultAdapterDesc(); }
void setRowPitch(UINT alignment, UINT padding) { seam::setRowPitch(alignment, padding); }
long liveObjectCount() { return liveObjects().load(); }
long openHandleCount() { return openNTHandles(); }

long unprotectedConcurrentContextUses() { return unprotectedConcurrentUses().load(); }
// The address identifies the storage object and is for comparison only. It holds no reference, so
// compare it while the textures are alive.
const void* textureMemoryId(ID3D11Texture2D* texture) {
  auto* t = dynamic_cast<Texture2D*>(texture);
  return t ? static_cast<const void*>(t->storage().get()) : nullptr;
}

std::vector<Violation> violations() { return seam::violations(); }
std::vector<Violation> unexpectedViolations() {
  std::vector<Violation> out;
  // The loop runs over a copy of the record, so moving elements out of it leaves the record itself
  // intact.
  for (Violation& v : seam::violations())
    if (!v.expected) out.push_back(std::move(v));
  return out;
}
// Also forgets the expected rules, so clear first and call expectViolation() afterwards.
void clearViolations() { seam::clearViolations(); }
// Affects later reports only, since the expected flag is set when a violation is recorded. A
// "copy-format" already recorded as unexpected stays so.
void expectViolation(const std::string& rule) { seam::expectViolation(rule); }

std::string profileName() { return processProfile().name; }
void setGLAdapter(const AdapterDesc& desc) { seam::setGLAdapter(desc); }
AdapterDesc glAdapter() { return glAdapterDesc(); }
void setD3D9ExCapable(bool capable) { seam::setD3D9ExCapable(capable); }
// The qualifier is needed: unqualified, the name would find this function first and call itself.
int profileGpuDelayMs() { return winsim_impl::profileGpuDelayMs(); }

void holdEventQueries(int polls) { eventQueryHeldPolls().store(polls); }

void setGpuDelay(int ms) { setGpuDelayMs(ms); }
int gpuDelay() { return gpuDelayMs(); }
void finishGpuWork() { finishAllGpuWork(); }
uint64_t cpuPictureBytes() { return winsim_impl::cpuPictureBytes(); }
// Reads the counter without the state mutex, unlike the accessors that copy the device's lists.
uint64_t cpuPictureBytes(ID3D11Device* d) {
  Device* dev = device(d);
  return dev ? dev->state()->cpuPictureBytes.load() : 0;
}

// Leaves the violation record alone; clearViolations() is the separate step for that.
void reset() {
  setGpuDelayMs(winsim_impl::profileGpuDelayMs());
  finishAllGpuWork();
  // The counters are zeroed after the queued work has run, so nothing that work adds to them
  // carries over into the next test.
  resetCpuPictureBytes();
  unprotectedConcurrentUses().store(0);
  eventQueryHeldPolls().store(0);
  seam::clearFaults();
  seam::restoreProfile();
  seam::setDefaultAdapter(processProfile().deviceAdapter);
  // With these values a row of 300 bytes is rounded up to 512 and padded to a pitch of 576.
  seam::setRowPitch(256, 64);
  setWGLExtensions(defaultWGLExtensions());
}

// Replaces the whole description, so an earlier setVendorId() or NV12 setting on this device is
// lost; call those afterwards.
void setAdapter(ID3D11Device* d, const AdapterDesc& desc) {
  if (Device* dev = device(d)) {
    std::lock_guard<std::mutex> lock(dev->state()->mutex);
    dev->state()->adapter = desc;
  }
}

void setVendorId(ID3D11Device* d, UINT vendorId) {
  if (Device* dev = device(d)) {
    std::lock_guard<std::mutex> lock(dev->state()->mutex);
    dev->state()->adapter.vendorId = vendorId;
  }
}

void setNV12SharingSupported(ID3D11Device* d, bool supported) {
  if (Device* dev = device(d)) {
    std::lock_guard<std::mutex> lock(dev->state()->mutex);
    dev->state()->adapter.extendedNV12SharedTextureSupported = supported;
  }
}

void setDynamicNV12Supported(ID3D11Device* d, bool supported) {
  if (Device* dev = device(d)) {
    std::lock_guard<std::mutex> lock(dev->state()->mutex);
    dev->state()->adapter.dynamicNV12Supported = supported;
  }
}

// The reason is checked before the device is looked at. S_OK is refused too, so this call cannot
// bring a removed device back; a second accepted reason replaces the first.
bool removeDevice(ID3D11Device* d, HRESULT reason) {
  switch (reason) {
    case DXGI_ERROR_DEVICE_HUNG:
    case DXGI_ERROR_DEVICE_REMOVED:
    case DXGI_ERROR_DEVICE_RESET:
    case DXGI_ERROR_DRIVER_INTERNAL_ERROR:
    case DXGI_ERROR_INVALID_CALL:
      break;
    default:
      return false;
  }
  Device* dev = device(d);
  if (!dev) return false;
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  dev->state()->removedReason = reason;
  return true;
}

// Release returns the count left after its own decrement: with 2 references held, the count goes
// to 3 and 2 is returned. It is a snapshot if other threads hold references.
ULONG refCount(IUnknown* object) {
  if (!object) return 0;
  object->AddRef();
  return object->Release();
}

std::vector<D3D11_TEXTURE2D_DESC> createdTextures(ID3D11Device* d) {
  Device* dev = device(d);
  if (!dev) return {};
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  return dev->state()->createdTextures;
}

std::vector<D3D11_BUFFER_DESC> createdBuffers(ID3D11Device* d) {
  Device* dev = device(d);
  if (!dev) return {};
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  return dev->state()->createdBuffers;
}

TextureMemory textureMemory(ID3D11Texture2D* texture) {
  TextureMemory m;
  if (auto* t = dynamic_cast<Texture2D*>(texture)) {
    // Constructed before the copies and alive until the block ends, so the pitches and the bytes
    // are all taken under the same read.
    const GpuRead read(*t->storage());
    m.rowPitch = t->storage()->rowPitch;
    m.slicePitch = t->storage()->slicePitch;
    m.bytes = t->storage()->bytes;
  }
  return m;
}

// The write is submitted to the GPU timeline of the texture's device, so true does not mean the
// bytes are already visible to other devices.
bool writeTexturePlane(ID3D11Texture2D* texture, UINT slice, int plane, const uint8_t* src, UINT srcPitch) {
  auto* t = dynamic_cast<Texture2D*>(texture);
  return t && submitPlaneWrite(t->state()->gpu, t->storage(), slice, plane, src, srcPitch);
}

std::vector<uint8_t> bufferBytes(ID3D11Buffer* buffer) {
  auto* b = dynamic_cast<Buffer*>(buffer);
  return b ? b->bytes() : std::vector<uint8_t>();
}

// Each record accessor locks separately. Lists fetched by two calls match only if the context was
// idle in between.
std::vector<std::string> contextCalls(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return {};
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  return ctx->calls;
}

std::vector<DrawCall> draws(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return {};
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  return ctx->draws;
}

std::vector<BufferUpdate> bufferUpdates(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return {};
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  return ctx->bufferUpdates;
}

int copyCount(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return 0;
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  return ctx->copies;
}

int ignoredCallCount(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return 0;
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  return ctx->ignoredCalls;
}

// A null `clear` means transparent black.
bool setRenderTarget(ID3D11DeviceContext* c, int width, int height, const float clear[4]) {
  Context* ctx = context(c);
  const float none[4] = {0, 0, 0, 0};
  return ctx && ctx->setRenderTarget(width, height, clear ? clear : none);
}

// Without a simulated context, `width` and `height` are not written, so initialise them before the
// call.
std::vector<uint8_t> renderTargetPixels(ID3D11DeviceContext* c, int* width, int* height) {
  Context* ctx = context(c);
  return ctx ? ctx->renderTargetPixels(width, height) : std::vector<uint8_t>();
}

std::string executionError(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  return ctx ? ctx->executionError() : std::string();
}

// All five records are emptied under one lock, so the accessors never see them half cleared. The
// render target is not touched.
void clearRecords(ID3D11DeviceContext* c) {
  Context* ctx = context(c);
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(ctx->recordMutex);
  ctx->calls.clear();
  ctx->draws.clear();
  ctx->bufferUpdates.clear();
  ctx->copies = 0;
  ctx->ignoredCalls = 0;
}

}  // namespace winsim
