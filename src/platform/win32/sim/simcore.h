#pragma once
// Internals of the Direct3D 11 / DXGI simulation, shared by its files and by the test seam.
// Library code never includes this header.

// COM objects die through their own Release, never through an interface pointer, so the interfaces
// have no virtual destructor.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include <d3d11.h>
#include <d3d11_3.h>
#include <d3d11_4.h>
#include <dxgi.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../records/simrecords.h"
#include "gputimeline.h"

namespace winsim_impl {

// The records the simulated objects keep for tests (calls, draws, copies, posts) hold the latest
// ones only, so that a long run (the wall's) does not grow with every frame: once a record list
// holds twice `keep` entries the older half goes. Call after each append.
template <class T>
void trimRecords(std::vector<T>& records, size_t keep) {
  if (records.size() >= 2 * keep) records.erase(records.begin(), records.begin() + long(records.size() - keep));
}
constexpr size_t kKeptCalls = 1024;
constexpr size_t kKeptRecords = 256;

// Result injected for a named call, S_OK when none is due. Counts down "once" faults.
HRESULT injected(const char* call);

// Every COM object of the simulation counts itself here, so tests can prove nothing leaks.
std::atomic<long>& liveObjects();

// Reference counting shared by every object; the interfaces' AddRef/Release forward here.
class RefCounted {
 public:
  RefCounted() { liveObjects().fetch_add(1); }
  virtual ~RefCounted() { liveObjects().fetch_sub(1); }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  ULONG addRef() { return ++refs_; }
  ULONG release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ULONG refs() const { return refs_.load(); }

 protected:
  // Drops a reference without deleting at zero (objects whose end depends on more than it).
  ULONG dropRef() { return --refs_; }

 private:
  std::atomic<ULONG> refs_{1};
};

#define WINSIM_REFCOUNT                                               \
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }      \
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

// QueryInterface of an object that answers as one interface `Iface` for IUnknown and each id in
// `ids`: a reference is added and the object handed out as Iface, or E_NOINTERFACE.
template <class Iface, class Self>
HRESULT answerQuery(Self* self, REFIID riid, void** object, std::initializer_list<IID> ids) {
  if (!object) return E_POINTER;
  *object = nullptr;
  bool known = riid == __uuidof(IUnknown);
  for (const IID& id : ids) known = known || riid == id;
  if (!known) return E_NOINTERFACE;
  self->addRef();
  *object = static_cast<Iface*>(self);
  return S_OK;
}

class Device;
class Context;

// What a device and everything created on it share; outlives the device's COM object while any
// child still refers to it.
struct DeviceState {
  std::mutex mutex;  // guards: removedReason, adapter, textures (records read by tests on other threads)
  // The device object lives while it has references or any object created on it lives (as the
  // runtime keeps a device for its children): GetDevice on a child works until the last child goes.
  std::mutex lifeMutex;  // guards: com, children, unreferenced
  Device* com = nullptr;  // the device object while it lives
  long children = 0;       // live objects created on the device, its immediate context excepted
  bool unreferenced = false;  // the device object has no reference and waits for its last child
  HRESULT removedReason = S_OK;
  winsim::AdapterDesc adapter;
  std::vector<D3D11_TEXTURE2D_DESC> createdTextures;
  std::vector<D3D11_BUFFER_DESC> createdBuffers;
  bool removed() {
    std::lock_guard<std::mutex> lock(mutex);
    return removedReason != S_OK;
  }
  // The immediate context's multithread protection: when on, every context call holds
  // contextLock (as the runtime serialises them); when off, a call made while another thread is
  // inside one is counted (the runtime's state would be corrupted), see ContextCall.
  std::atomic<bool> multithreadProtected{false};
  std::recursive_mutex contextLock;
  std::atomic<std::thread::id> contextUser{};
  std::atomic<unsigned> concurrencyReportedIn{0};  // the validation epoch the race was last reported in
  GpuTimeline gpu;  // the device's GPU: its copies and the decoder's writes run there
  std::atomic<uint64_t> cpuPictureBytes{0};  // mapped by the CPU through the device's context
};

// Context calls made while another thread was inside a call of the same unprotected context.
std::atomic<long>& unprotectedConcurrentUses();

// Memory of a texture, shared between the objects that open it through a shared handle.
struct TextureStorage {
  D3D11_TEXTURE2D_DESC desc{};
  LUID adapterLuid{};  // of the device that created it: NT handles open only on that adapter
  UINT rowPitch = 0;    // bytes per row of every plane of the top mip level
  UINT slicePitch = 0;  // bytes of the top level of one array slice (both planes of NV12)
  std::vector<uint8_t> bytes;  // the top level of every slice, slice after slice
  // The smaller mip levels of every slice, [slice * (MipLevels - 1) + level - 1], and the row
  // pitch of each level (index 0 unused).
  std::vector<std::vector<uint8_t>> mipBytes;
  std::vector<UINT> mipRowPitch;
  std::vector<bool> mapped;  // per subresource (level + slice * MipLevels)
  // The devices with queued GPU work that writes this memory, once per work item; guarded by
  // gpuMutex().
  std::vector<const GpuTimeline*> gpuWriters;
  // Its keyed mutex, guarded by gpuMutex(): the key it was last released with, whether a device
  // holds it, and the work the releasing device had queued then (done before the next holder reads).
  struct KeyedMutex {
    UINT64 key = 0;
    const void* holder = nullptr;  // the Texture2D that acquired it
    const GpuTimeline* releasedBy = nullptr;
    uint64_t releaseMark = 0;
  } keyedMutex;

  // One subresource, numbered as the runtime does (level + slice * MipLevels); data is null for a
  // number beyond the texture.
  struct Sub {
    uint8_t* data = nullptr;
    UINT width = 0, height = 0, rowPitch = 0;
    size_t size = 0;
  };
  Sub sub(UINT subresource);
  UINT subresourceCount() const { return desc.MipLevels * desc.ArraySize; }
};

// Bytes per texel of plane 0 (for NV12 the luma plane; its chroma plane has as many bytes per row).
UINT bytesPerTexel(DXGI_FORMAT format);
UINT planeRows(const D3D11_TEXTURE2D_DESC& desc, int plane);
int planeCount(DXGI_FORMAT format);

// Shared handles of any API's surfaces (Direct3D 9 shares into Direct3D 11 and ANGLE's EGL): the
// handle of a storage (the same one each time while it lives), and the storage behind a handle.
HANDLE shareStorage(const std::shared_ptr<TextureStorage>& storage);
std::shared_ptr<TextureStorage> openSharedStorage(HANDLE handle);

// Objects that another API can take by their interface pointer, as WGL_NV_DX_interop takes devices
// and surfaces as void*: each names its API, the device it belongs to (`owner`, the device's
// shared state) and, for surfaces, its memory. Objects publish themselves while they live.
enum class Api { D3D9, D3D11 };
struct PublishedObject {
  Api api = Api::D3D11;
  const void* owner = nullptr;
  IUnknown* com = nullptr;                 // the object itself, for references
  std::shared_ptr<TextureStorage> storage;  // surfaces only
  bool lockable = false;                    // surfaces the CPU may lock (never shared with GL)
};
void publishObject(const void* iface, const PublishedObject& object);
void withdrawObject(const void* iface);
bool findPublished(const void* iface, PublishedObject* out);

class DeviceChildBase : public RefCounted {
 public:
  // `counted`: whether the object keeps its device alive (all but the immediate context).
  explicit DeviceChildBase(std::shared_ptr<DeviceState> state, bool counted = true);
  ~DeviceChildBase() override;
  void getDevice(ID3D11Device** device);
  const std::shared_ptr<DeviceState>& state() const { return state_; }

 protected:
  std::shared_ptr<DeviceState> state_;

 private:
  bool counted_;
};

#define WINSIM_DEVICE_CHILD \
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { getDevice(device); }

class Texture2D final : public ID3D11Texture2D, public IDXGIResource1, public IDXGIKeyedMutex, public DeviceChildBase {
 public:
  Texture2D(std::shared_ptr<DeviceState> state, std::shared_ptr<TextureStorage> storage)
      : DeviceChildBase(std::move(state)), storage_(std::move(storage)) {
    publishObject(static_cast<ID3D11Texture2D*>(this),
                  {Api::D3D11, state_.get(), static_cast<ID3D11Texture2D*>(this), storage_, false});
  }
  ~Texture2D() override { withdrawObject(static_cast<ID3D11Texture2D*>(this)); }
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* d) override {
    if (d) *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = storage_->desc;
  }
  // IDXGIResource
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override;
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** device) override;
  HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* handle) override;
  HRESULT STDMETHODCALLTYPE GetUsage(UINT* usage) override {
    if (!usage) return E_INVALIDARG;
    *usage = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access,
                                               LPCWSTR name, HANDLE* handle) override;
  // IDXGIKeyedMutex (resources made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX; gputimeline.cpp)
  HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD milliseconds) override;
  HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) override;

  const std::shared_ptr<TextureStorage>& storage() const { return storage_; }

 private:
  std::shared_ptr<TextureStorage> storage_;
};

class Buffer final : public ID3D11Buffer, public DeviceChildBase {
 public:
  Buffer(std::shared_ptr<DeviceState> state, const D3D11_BUFFER_DESC& desc)
      : DeviceChildBase(std::move(state)), desc_(desc), bytes_(desc.ByteWidth) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* d) override {
    if (d) *d = D3D11_RESOURCE_DIMENSION_BUFFER;
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  const D3D11_BUFFER_DESC& desc() const { return desc_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  bool mapped = false;

 private:
  D3D11_BUFFER_DESC desc_;
  std::vector<uint8_t> bytes_;
};

// A view of a resource (shader-resource or render-target): it holds the resource, as the real view
// does, and answers for its interface and ID3D11View.
template <class Iface, class Desc>
class ResourceView final : public Iface, public DeviceChildBase {
 public:
  ResourceView(std::shared_ptr<DeviceState> state, ID3D11Resource* resource, const Desc& desc)
      : DeviceChildBase(std::move(state)), resource_(resource), desc_(desc) {
    resource_->AddRef();
  }
  ~ResourceView() override { resource_->Release(); }
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answerQuery<Iface>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(ID3D11View), __uuidof(Iface)});
  }
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
    if (!resource) return;
    resource_->AddRef();
    *resource = resource_;
  }
  void STDMETHODCALLTYPE GetDesc(Desc* desc) override {
    if (desc) *desc = desc_;
  }
  ID3D11Resource* resource() const { return resource_; }

 private:
  ID3D11Resource* resource_;
  Desc desc_;
};

using ShaderResourceView = ResourceView<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
// A render-target view of the top level of a single-slice texture.
using RenderTargetView = ResourceView<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;

template <class Iface, class Desc>
class DescribedChild final : public Iface, public DeviceChildBase {
 public:
  DescribedChild(std::shared_ptr<DeviceState> state, const Desc& desc)
      : DeviceChildBase(std::move(state)), desc_(desc) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answerQuery<Iface>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(Iface)});
  }
  void STDMETHODCALLTYPE GetDesc(Desc* desc) override {
    if (desc) *desc = desc_;
  }
  const Desc& desc() const { return desc_; }

 private:
  Desc desc_;
};
using SamplerState = DescribedChild<ID3D11SamplerState, D3D11_SAMPLER_DESC>;
using BlendState = DescribedChild<ID3D11BlendState, D3D11_BLEND_DESC>;

// A compiled program bound by the pipeline: the SPIR-V the compiler gave and its stage.
template <class Iface>
class Shader final : public Iface, public DeviceChildBase {
 public:
  Shader(std::shared_ptr<DeviceState> state, std::vector<uint8_t> code)
      : DeviceChildBase(std::move(state)), code_(std::move(code)) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answerQuery<Iface>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(Iface)});
  }
  const std::vector<uint8_t>& code() const { return code_; }

 private:
  std::vector<uint8_t> code_;
};
using VertexShader = Shader<ID3D11VertexShader>;
using PixelShader = Shader<ID3D11PixelShader>;

class InputLayout final : public ID3D11InputLayout, public DeviceChildBase {
 public:
  InputLayout(std::shared_ptr<DeviceState> state, std::vector<winsim::InputElement> elements)
      : DeviceChildBase(std::move(state)), elements_(std::move(elements)) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  const std::vector<winsim::InputElement>& elements() const { return elements_; }

 private:
  std::vector<winsim::InputElement> elements_;
};

class Query final : public ID3D11Query, public DeviceChildBase {
 public:
  Query(std::shared_ptr<DeviceState> state, const D3D11_QUERY_DESC& desc)
      : DeviceChildBase(std::move(state)), desc_(desc) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  UINT STDMETHODCALLTYPE GetDataSize() override { return sizeof(BOOL); }
  void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  bool ended = false;
  uint64_t gpuMark = 0;  // the device's last GPU work when the query ended: done once that ran
  int pendingPolls = 0;  // GetData calls still to answer "not done" after End (< 0: never done)

 private:
  D3D11_QUERY_DESC desc_;
};

class Adapter final : public IDXGIAdapter1, public RefCounted {
 public:
  explicit Adapter(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void** parent) override {
    if (parent) *parent = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override;

 private:
  std::shared_ptr<DeviceState> state_;
};

// Bound pipeline state of a context. Holds references, as the real pipeline does.
struct Pipeline {
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> renderTarget;
  D3D11_VIEWPORT viewport{};
  bool viewportSet = false;
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vs;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> ps;
  Microsoft::WRL::ComPtr<ID3D11InputLayout> layout;
  Microsoft::WRL::ComPtr<ID3D11BlendState> blend;
  FLOAT blendFactor[4] = {1, 1, 1, 1};
  UINT sampleMask = 0xffffffff;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> views[8];
  Microsoft::WRL::ComPtr<ID3D11SamplerState> samplers[8];
  Microsoft::WRL::ComPtr<ID3D11Buffer> vertexBuffer;
  UINT vertexStride = 0;
  UINT vertexOffset = 0;
  Microsoft::WRL::ComPtr<ID3D11Buffer> indexBuffer;
  DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
  UINT indexOffset = 0;
  Microsoft::WRL::ComPtr<ID3D11Buffer> vsConstants;
  Microsoft::WRL::ComPtr<ID3D11Buffer> psConstants;
  Microsoft::WRL::ComPtr<ID3D11Buffer> psConstants1;  // pixel-stage slot b1
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
};

struct RenderTarget;

class Context final : public ID3D11DeviceContext, public ID3D11Multithread, public DeviceChildBase {
 public:
  explicit Context(std::shared_ptr<DeviceState> state) : DeviceChildBase(std::move(state), false) {}
  WINSIM_REFCOUNT
  WINSIM_DEVICE_CHILD
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  // ID3D11Multithread
  void STDMETHODCALLTYPE Enter() override;
  void STDMETHODCALLTYPE Leave() override;
  BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL protect) override;
  BOOL STDMETHODCALLTYPE GetMultithreadProtected() override;
  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override;
  void STDMETHODCALLTYPE PSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override;
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader*, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE PSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override;
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader*, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE DrawIndexed(UINT, UINT, INT) override;
  void STDMETHODCALLTYPE Draw(UINT, UINT) override;
  HRESULT STDMETHODCALLTYPE Map(ID3D11Resource*, UINT, D3D11_MAP, UINT, D3D11_MAPPED_SUBRESOURCE*) override;
  void STDMETHODCALLTYPE Unmap(ID3D11Resource*, UINT) override;
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override;
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout*) override;
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT, UINT, ID3D11Buffer* const*, const UINT*, const UINT*) override;
  void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer*, DXGI_FORMAT, UINT) override;
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY) override;
  void STDMETHODCALLTYPE Begin(ID3D11Asynchronous*) override;
  void STDMETHODCALLTYPE End(ID3D11Asynchronous*) override;
  HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous*, void*, UINT, UINT) override;
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState*, const FLOAT[4], UINT) override;
  void STDMETHODCALLTYPE RSSetViewports(UINT, const D3D11_VIEWPORT*) override;
  void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource*, UINT, UINT, UINT, UINT, ID3D11Resource*, UINT,
                                               const D3D11_BOX*) override;
  void STDMETHODCALLTYPE CopyResource(ID3D11Resource*, ID3D11Resource*) override;
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource*, UINT, const D3D11_BOX*, const void*, UINT,
                                           UINT) override;
  void STDMETHODCALLTYPE ClearState() override;
  void STDMETHODCALLTYPE Flush() override;
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT, ID3D11RenderTargetView* const*, ID3D11DepthStencilView*) override;

  std::mutex recordMutex;  // guards: the records below (tests read them from their own thread)
  std::vector<std::string> calls;
  std::vector<winsim::DrawCall> draws;
  std::vector<winsim::BufferUpdate> bufferUpdates;
  int copies = 0;  // CopySubresourceRegion / CopyResource calls that copied
  int ignoredCalls = 0;  // calls the runtime drops for invalid arguments (the debug layer would say)

  // Real execution of draws into an offscreen target (d3d11execute.cpp).
  bool setRenderTarget(int w, int h, const float clear[4]);
  std::vector<uint8_t> renderTargetPixels(int* w, int* h);
  std::string executionError() const;

 private:
  void execute(UINT indexCount, UINT startIndex, INT baseVertex);
  // A non-indexed draw of vertices made by the vertex program alone (no input layout) into the
  // bound render-target view; the view's texture memory takes the result.
  void executeIntoView(UINT vertexCount, UINT startVertex);
  // Queues a copy between subresources on the device's GPU (gputimeline.h).
  void submitCopy(const std::shared_ptr<TextureStorage>& dst, UINT dstSub, const std::shared_ptr<TextureStorage>& src,
                  UINT srcSub, std::function<void(const TextureStorage::Sub&, const TextureStorage::Sub&)> copy);
  std::shared_ptr<RenderTarget> target_;
  void record(const char* name);
  void ignore() {
    std::lock_guard<std::mutex> lock(recordMutex);
    ++ignoredCalls;
  }
  // A call the runtime drops for breaking `rule`: counted, and reported as the debug layer would.
  void drop(const char* call, const char* rule, const std::string& what);
  Pipeline pipe_;
};

class Device final : public ID3D11Device3, public IDXGIDevice, public RefCounted {
 public:
  Device();
  ~Device() override;
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                         ID3D11Buffer**) override;
  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture2D**) override;
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource*, const D3D11_SHADER_RESOURCE_VIEW_DESC*,
                                                     ID3D11ShaderResourceView**) override;
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource*, const D3D11_RENDER_TARGET_VIEW_DESC*,
                                                   ID3D11RenderTargetView**) override;
  HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC*, UINT, const void*, SIZE_T,
                                              ID3D11InputLayout**) override;
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11VertexShader**) override;
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                              ID3D11PixelShader**) override;
  HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC*, ID3D11BlendState**) override;
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC*, ID3D11SamplerState**) override;
  HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC*, ID3D11Query**) override;
  HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE, REFIID, void**) override;
  HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE, REFIID, void**) override;
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE, void*, UINT) override;
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_1; }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return creationFlags; }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override;
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) override;
  // IDXGIDevice
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override;
  HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) override;

  const std::shared_ptr<DeviceState>& state() const { return state_; }
  Context* context() const { return context_; }
  UINT creationFlags = 0;

 private:
  HRESULT checkCreate(const char* call);
  HRESULT openStorage(std::shared_ptr<TextureStorage> storage, REFIID riid, void** out);
  std::shared_ptr<DeviceState> state_;
  Context* context_ = nullptr;  // one reference, released with the device
};

// SPIR-V stage of a compiled program: 0 vertex, 4 fragment, -1 not a program of ours.
int spirvStage(const void* code, SIZE_T size);

}  // namespace winsim_impl

namespace winsim_impl {
// Zeroed memory for a texture of that description (every mip level and slice), with the
// simulation's row pitch: behind Direct3D 11 textures, Direct3D 9 surfaces and the EGL stand-in's
// pbuffers.
std::shared_ptr<TextureStorage> makeTextureStorage(const D3D11_TEXTURE2D_DESC& desc);
UINT rowPitchFor(UINT rowBytes);
// How many GetData polls an event query ended from now on answers "not done" (< 0: always).
std::atomic<int>& eventQueryHeldPolls();
// NT handles of shared resources still open (not yet given to CloseHandle).
long openNTHandles();
bool closeNTHandle(HANDLE handle);
winsim::AdapterDesc defaultAdapterDesc();
namespace seam {
void failCall(const std::string& call, HRESULT hr, int times);
void failCallAfter(const std::string& call, int skip, HRESULT hr);
void clearFaults();
int faultsDelivered(const std::string& call);
std::vector<std::string> callsReached();
void setDefaultAdapter(const winsim::AdapterDesc& desc);
void setRowPitch(UINT alignment, UINT padding);
std::vector<winsim::Violation> violations();
void clearViolations();
void expectViolation(const std::string& rule);
}  // namespace seam
}  // namespace winsim_impl
