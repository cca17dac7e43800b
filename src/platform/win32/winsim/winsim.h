#pragma once
// Test seam of the simulated Windows graphics stack: fault injection, device removal, adapter
// choice, and read-back of what a program created, wrote, bound and drew. Linked by tests and
// benchmarks only; ordinary code never needs it.

#include <d3d11.h>

#include "../records/simrecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// --- faults ---
// Call names are "Interface::Method" ("ID3D11Device::CreateTexture2D", "ID3D11DeviceContext::Map",
// "IDXGIDevice::GetAdapter", "IDXGIAdapter1::GetDesc1", "ID3D11Device::QueryInterface",
// "IDXGIAdapter::QueryInterface", "ID3D11Device::CheckFeatureSupport",
// "ID3D11Device::OpenSharedResource", "IDXGIResource::GetSharedHandle",
// "IDXGIResource1::CreateSharedHandle", "ID3D11Device1::OpenSharedResource1", "CloseHandle",
// "D3DCompile", ...).
// The next `times` calls of that name return `hr` (times < 0: every call until cleared).
void failCall(const std::string& call, HRESULT hr, int times = 1);
inline void failAlways(const std::string& call, HRESULT hr) { failCall(call, hr, -1); }
// The call after the next `skip` calls of that name returns `hr` (once): reaches the n-th of
// several calls of one name.
void failCallAfter(const std::string& call, int skip, HRESULT hr);
void clearFaults();
// How many injected faults of that name were delivered so far.
int faultsDelivered(const std::string& call);
// Names of the calls with a fault seam (the names failCall takes, WGL's included) made since the
// faults were last cleared, sorted: what a fault sweep fails one by one.
std::vector<std::string> callsReached();

// --- devices ---
// The adapter devices created from now on report.
void setDefaultAdapter(const AdapterDesc& desc);
AdapterDesc defaultAdapter();
// Changes what one device's adapter and feature support report.
void setAdapter(ID3D11Device* device, const AdapterDesc& desc);
void setVendorId(ID3D11Device* device, UINT vendorId);
void setNV12SharingSupported(ID3D11Device* device, bool supported);
void setDynamicNV12Supported(ID3D11Device* device, bool supported);
// From now on the device behaves as removed: creation and Map fail with DXGI_ERROR_DEVICE_REMOVED,
// GetDeviceRemovedReason() returns `reason`. Only the reasons the runtime documents are taken
// (DXGI_ERROR_DEVICE_HUNG, _REMOVED, _RESET, DXGI_ERROR_DRIVER_INTERNAL_ERROR,
// DXGI_ERROR_INVALID_CALL); false, and nothing changed, for any other.
bool removeDevice(ID3D11Device* device, HRESULT reason = DXGI_ERROR_DEVICE_REMOVED);

// Row pitch the simulation gives a texture row of `rowBytes`: rounded up to `alignment` and then
// `padding` bytes added, so that code assuming tight rows is caught. Defaults: 256 and 64.
void setRowPitch(UINT alignment, UINT padding);

// Event queries ended from now on answer GetData with S_FALSE ("not done") for the next `polls`
// polls, then S_OK with TRUE; polls < 0 keeps them not done for good. 0 (the default) is done at once.
void holdEventQueries(int polls);

// --- GPU timeline ---
// Each device's GPU runs the work its calls submit (copies, blits, UpdateSubresource into textures,
// and the decoder's writes through writeTexturePlane / writeSurfacePlane) this many milliseconds
// later, in order; until then readers on other devices and in GL see the memory as it was. Work
// completes early where the CPU waits for it: a Map or LockRect on its device, an event query's
// GetData that reports it done (only once its time came), a WGL lock of the surface. 0 runs work at
// once. reset() restores the default (4).
void setGpuDelay(int ms);
int gpuDelay();
// Runs every device's queued work now (a test's "the GPU went idle").
void finishGpuWork();

// Picture bytes the CPU read or wrote through Map of a texture (staging read-backs, dynamic uploads)
// and LockRect of a Direct3D 9 surface, since the last reset(); the engine's stand-ins for GPU work
// are not counted.
uint64_t cpuPictureBytes();
// The same for the mappings through one device's immediate context (since its creation).
uint64_t cpuPictureBytes(ID3D11Device* device);

// Simulated COM objects alive in the process.
long liveObjectCount();
// NT handles of shared resources (IDXGIResource1::CreateSharedHandle) not yet closed.
long openHandleCount();
// References held on an object of the simulation (AddRef then Release, so without side effect).
ULONG refCount(IUnknown* object);

// --- read-back ---
std::vector<D3D11_TEXTURE2D_DESC> createdTextures(ID3D11Device* device);
std::vector<D3D11_BUFFER_DESC> createdBuffers(ID3D11Device* device);

TextureMemory textureMemory(ID3D11Texture2D* texture);
// Writes rows of a plane (tight rows of `rowBytes`) into a texture, as a decoder would.
bool writeTexturePlane(ID3D11Texture2D* texture, UINT slice, int plane, const uint8_t* src, UINT srcPitch);
std::vector<uint8_t> bufferBytes(ID3D11Buffer* buffer);




std::vector<BufferUpdate> bufferUpdates(ID3D11DeviceContext* context);

// Names of the context's calls in order ("VSSetShader", "DrawIndexed", "Map", ...).
std::vector<std::string> contextCalls(ID3D11DeviceContext* context);
std::vector<DrawCall> draws(ID3D11DeviceContext* context);
// GPU copies (CopySubresourceRegion / CopyResource) the context carried out.
int copyCount(ID3D11DeviceContext* context);
// Calls the context dropped because their arguments were invalid.
int ignoredCallCount(ID3D11DeviceContext* context);
void clearRecords(ID3D11DeviceContext* context);

// Gives the context an offscreen render target of w x h, cleared to `clear` (RGBA, 0..1); every
// later triangle-list DrawIndexed is then really executed into it on the machine's OpenGL (the
// programs turned into GLSL). False when no offscreen OpenGL is available. Call it, and read the
// pixels, on a thread without a current GLX context.
bool setRenderTarget(ID3D11DeviceContext* context, int width, int height, const float clear[4]);
// The target's pixels, RGBA8, rows from the top.
std::vector<uint8_t> renderTargetPixels(ID3D11DeviceContext* context, int* width, int* height);
// Why the last draw could not be executed (empty when it was).
std::string executionError(ID3D11DeviceContext* context);

// Identifies the memory behind a texture: equal for textures opened from one another through
// shared handles.
const void* textureMemoryId(ID3D11Texture2D* texture);

// Calls of an immediate context without multithread protection made while another thread was
// inside a call of the same context, since the last reset (process-wide). Any is a fault: the real
// runtime's context state would be corrupted.
long unprotectedConcurrentContextUses();

// --- validation ---
// Calls the simulation refused or dropped because they broke a rule of the real platform (see
// sim/validation.h), in order, since the last clearViolations(). The test support clears them
// before each test and fails the test on any it did not expect.
std::vector<Violation> violations();
// Violations recorded and not expected.
std::vector<Violation> unexpectedViolations();
void clearViolations();
// The running test provokes `rule` on purpose: its violations are recorded as expected (until
// clearViolations()).
void expectViolation(const std::string& rule);

// --- the driver profile (OVK_SIM_PROFILE: "desktop", "interop1-only", "hybrid-gpu",
// "no-nv12-sharing") ---
// The process's profile name.
std::string profileName();
// The adapter the GL side (ANGLE's device, the WGL driver) runs on: legacy share handles of
// textures made on another adapter do not open there.
void setGLAdapter(const AdapterDesc& desc);
AdapterDesc glAdapter();
// Whether Direct3DCreate9Ex succeeds (a Direct3D 9Ex runtime and driver).
void setD3D9ExCapable(bool capable);
// The GPU timeline's delay the profile starts with, in ms.
int profileGpuDelayMs();

// Resets faults, the default adapter, the row pitch, the count above and the profile's values (for
// a test's set-up).
void reset();

}  // namespace winsim
