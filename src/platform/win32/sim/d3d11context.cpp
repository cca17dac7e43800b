// The simulated immediate context: pipeline setters and draws recorded, copies and mappings on the
// resources' real memory.
#include <algorithm>
#include <cstring>

#include "simcore.h"
#include "validation.h"

namespace winsim_impl {

namespace {

// Returns a copy, so a recorded draw keeps the bytes of that moment. A null pointer or a foreign
// buffer class fails the cast and gives an empty vector.
std::vector<uint8_t> bytesOf(ID3D11Buffer* b) {
  auto* buf = dynamic_cast<Buffer*>(b);
  return buf ? buf->bytes() : std::vector<uint8_t>();
}

// Slots past the end are skipped without a report: with 8 slots, start 6 and num 4 write slots 6
// and 7 only. A null items array unbinds the range.
template <class T>
void bindRange(Microsoft::WRL::ComPtr<T>* slots, size_t slotCount, UINT start, UINT num, T* const* items) {
  for (UINT i = 0; i < num && start + i < slotCount; ++i) slots[start + i] = items ? items[i] : nullptr;
}

// Held for the length of one call of an immediate context: the protection's lock when it is on,
// otherwise a note of which thread is inside, so that a second thread coming in is counted.
class ContextCall {
 public:
  // Reads the protection setting once and notes in locked_ or entered_ what was taken. The
  // destructor goes by those flags, so changing the setting in the middle of a call cannot
  // unbalance the lock.
  explicit ContextCall(DeviceState& state) : state_(state) {
    if (state_.multithreadProtected.load()) {
      // The lock must admit its own holder again: CopyResource calls CopySubresourceRegion while
      // its own ContextCall is alive, and a program may make calls between Enter and Leave.
      state_.contextLock.lock();
      locked_ = true;
      return;
    }
    // A default thread id means that nobody is inside. If the exchange fails, it writes the
    // present holder into current. When that is this very thread, the call is nested, and entered_
    // stays false so that only the outer call clears the mark.
    std::thread::id current{};
    const std::thread::id me = std::this_thread::get_id();
    if (state_.contextUser.compare_exchange_strong(current, me)) {
      entered_ = true;
    } else if (current != me) {
      ++unprotectedConcurrentUses();
      // The debug layer reports this as corruption; once per record is enough to fail the test.
      const unsigned epoch = violationEpoch();
      // The exchange stores the epoch and returns the former one in a single step, so two threads
      // arriving together cannot both report for it. The counter above still counts each entry.
      if (state_.concurrencyReportedIn.exchange(epoch) != epoch)
        reportViolation("D3D11", "ID3D11DeviceContext", "context-threading",
                        "two threads inside calls of one immediate context without multithread protection");
    }
  }
  ~ContextCall() {
    if (locked_) state_.contextLock.unlock();
    if (entered_) state_.contextUser.store(std::thread::id{});
  }
  // A copy would release the lock or clear the mark a second time.
  ContextCall(const ContextCall&) = delete;
  ContextCall& operator=(const ContextCall&) = delete;

 private:
  DeviceState& state_;
  bool locked_ = false;
  bool entered_ = false;
};

// Picture bytes behind a mapping of one subresource (both planes of NV12).
uint64_t pictureBytes(const TextureStorage& s, const TextureStorage::Sub& sub) {
  // Widening before the multiplication keeps large pictures from overflowing 32 bits. NV12 adds
  // half of the first plane: 1920x1080 at one byte per texel is 2073600 + 1036800 = 3110400. Row
  // padding is not counted.
  const uint64_t plane0 = uint64_t(sub.width) * sub.height * bytesPerTexel(s.desc.Format);
  return s.desc.Format == DXGI_FORMAT_NV12 ? plane0 + plane0 / 2 : plane0;
}

}  // namespace

// Queues the copy instead of doing it. The closure owns both storages through shared pointers, so
// their memory outlives textures the program releases before the work runs. The subresource
// pointers are looked up only at that time.
void Context::submitCopy(const std::shared_ptr<TextureStorage>& dst, UINT dstSub,
                         const std::shared_ptr<TextureStorage>& src, UINT srcSub,
                         std::function<void(const TextureStorage::Sub&, const TextureStorage::Sub&)> copy) {
  // The storage to read from is settled at submission, not when the queued work runs.
  std::shared_ptr<TextureStorage> from = sourceForCopy(src, &state_->gpu);
  state_->gpu.submit([dst, dstSub, from, srcSub, copy = std::move(copy)] { copy(dst->sub(dstSub), from->sub(srcSub)); },
                     {dst});
}

std::atomic<long>& unprotectedConcurrentUses() {
  // A function-local static gives the whole process one counter, initialised on first use even if
  // threads race to it.
  static std::atomic<long> uses{0};
  return uses;
}

// Takes the lock whether or not protection is on. Calls of other threads wait for it only while
// protection is on, because ContextCall takes the lock only then.
void Context::Enter() { state_->contextLock.lock(); }
void Context::Leave() { state_->contextLock.unlock(); }
// The exchange returns the setting it replaces, which is the result the interface promises, with
// no gap for another thread between reading and writing.
BOOL Context::SetMultithreadProtected(BOOL protect) { return state_->multithreadProtected.exchange(protect != FALSE); }
BOOL Context::GetMultithreadProtected() { return state_->multithreadProtected.load(); }

// Serves calls that return void and so cannot hand back an error as Map does. It does not end the
// call, so the caller must return straight after it.
void Context::drop(const char* call, const char* rule, const std::string& what) {
  ignore();
  reportViolation("D3D11", call, rule, what);
}

// The list has a mutex of its own because ContextCall excludes no other thread while protection is
// off. Trimming after each addition keeps a long run from growing the list without limit.
void Context::record(const char* name) {
  std::lock_guard<std::mutex> lock(recordMutex);
  calls.emplace_back(name);
  trimRecords(calls, kKeptCalls);
}

// ID3D11Multithread is a separate base of this object, so it needs its own branch to return a
// pointer to that base rather than to the context interface.
HRESULT Context::QueryInterface(REFIID riid, void** object) {
  if (riid == __uuidof(ID3D11Multithread)) return answerQuery<ID3D11Multithread>(this, riid, object, {riid});
  return answerQuery<ID3D11DeviceContext>(this, riid, object, {__uuidof(ID3D11DeviceChild), __uuidof(ID3D11DeviceContext)});
}

void Context::VSSetConstantBuffers(UINT start, UINT num, ID3D11Buffer* const* buffers) {
  const ContextCall call(*state_);
  record("VSSetConstantBuffers");
  // Only slot 0 is kept, so a range that starts higher is recorded as a call but changes nothing.
  if (start == 0 && num >= 1) pipe_.vsConstants = buffers ? buffers[0] : nullptr;
}

void Context::PSSetConstantBuffers(UINT start, UINT num, ID3D11Buffer* const* buffers) {
  const ContextCall call(*state_);
  record("PSSetConstantBuffers");
  // Slots b0 and b1 are matched one by one, so start 1 with num 1 replaces b1 and leaves b0 bound.
  // Higher slots are ignored.
  for (UINT i = 0; i < num; ++i) {
    ID3D11Buffer* b = buffers ? buffers[i] : nullptr;
    if (start + i == 0) pipe_.psConstants = b;
    if (start + i == 1) pipe_.psConstants1 = b;
  }
}

void Context::PSSetShaderResources(UINT start, UINT num, ID3D11ShaderResourceView* const* views) {
  const ContextCall call(*state_);
  record("PSSetShaderResources");
  // The limit of 8 must agree with the scans over views and samplers in DrawIndexed.
  bindRange(pipe_.views, 8, start, num, views);
}

void Context::PSSetSamplers(UINT start, UINT num, ID3D11SamplerState* const* samplers) {
  const ContextCall call(*state_);
  record("PSSetSamplers");
  bindRange(pipe_.samplers, 8, start, num, samplers);
}

void Context::PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) {
  const ContextCall call(*state_);
  record("PSSetShader");
  pipe_.ps = shader;
}

void Context::VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) {
  const ContextCall call(*state_);
  record("VSSetShader");
  pipe_.vs = shader;
}

void Context::IASetInputLayout(ID3D11InputLayout* layout) {
  const ContextCall call(*state_);
  record("IASetInputLayout");
  pipe_.layout = layout;
}

void Context::IASetVertexBuffers(UINT start, UINT num, ID3D11Buffer* const* buffers, const UINT* strides,
                                 const UINT* offsets) {
  const ContextCall call(*state_);
  record("IASetVertexBuffers");
  // Only slot 0 is modelled. A range that starts higher leaves the bound buffer, stride and offset
  // as they were.
  if (start != 0 || num < 1) return;
  pipe_.vertexBuffer = buffers ? buffers[0] : nullptr;
  pipe_.vertexStride = strides ? strides[0] : 0;
  pipe_.vertexOffset = offsets ? offsets[0] : 0;
}

void Context::IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) {
  const ContextCall call(*state_);
  record("IASetIndexBuffer");
  pipe_.indexBuffer = buffer;
  pipe_.indexFormat = format;
  pipe_.indexOffset = offset;
}

void Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
  const ContextCall call(*state_);
  record("IASetPrimitiveTopology");
  pipe_.topology = topology;
}

void Context::OMSetBlendState(ID3D11BlendState* blend, const FLOAT factor[4], UINT mask) {
  const ContextCall call(*state_);
  record("OMSetBlendState");
  pipe_.blend = blend;
  // A null factor stands for 1 in all four channels, as Direct3D 11 defines it.
  for (int i = 0; i < 4; ++i) pipe_.blendFactor[i] = factor ? factor[i] : 1.0f;
  pipe_.sampleMask = mask;
}

void Context::RSSetViewports(UINT num, const D3D11_VIEWPORT* viewports) {
  const ContextCall call(*state_);
  record("RSSetViewports");
  // Clearing the viewports leaves the old rectangle in pipe_.viewport, so viewportSet has to be
  // checked before it is used.
  pipe_.viewportSet = num > 0 && viewports;
  if (pipe_.viewportSet) pipe_.viewport = viewports[0];
}

void Context::OMSetRenderTargets(UINT num, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) {
  const ContextCall call(*state_);
  record("OMSetRenderTargets");
  // Only the first target is kept, and a call with none unbinds it. The depth view is ignored.
  pipe_.renderTarget = num > 0 && views ? views[0] : nullptr;
}

// Copies the bound state and buffer contents into a DrawCall first, so later buffer writes cannot
// alter the record. The draw is then carried out only if target_ is set and the topology is a
// triangle list. Otherwise the record is the whole effect.
void Context::DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) {
  const ContextCall call(*state_);
  record("DrawIndexed");
  winsim::DrawCall d;
  d.indexCount = indexCount;
  d.startIndex = startIndex;
  d.baseVertex = baseVertex;
  d.vertexShader = pipe_.vs != nullptr;
  d.pixelShader = pipe_.ps != nullptr;
  // Without a pixel shader the cast gives null and the stage keeps its default of -1.
  if (auto* ps = dynamic_cast<PixelShader*>(pipe_.ps.Get()))
    d.pixelShaderStage = spirvStage(ps->code().data(), ps->code().size());
  if (auto* layout = dynamic_cast<InputLayout*>(pipe_.layout.Get())) d.layout = layout->elements();
  if (auto* blend = dynamic_cast<BlendState*>(pipe_.blend.Get())) {
    d.blendSet = true;
    d.blend = blend->desc();
  }
  std::copy(pipe_.blendFactor, pipe_.blendFactor + 4, d.blendFactor);
  d.sampleMask = pipe_.sampleMask;
  // One past the highest bound slot. With slots 0 and 2 bound it is 3, and slot 1 gets an empty
  // entry so that positions in the record still equal slot numbers.
  size_t lastView = 0;
  for (size_t i = 0; i < 8; ++i)
    if (pipe_.views[i]) lastView = i + 1;
  for (size_t i = 0; i < lastView; ++i) {
    winsim::BoundView v;
    if (auto* view = dynamic_cast<ShaderResourceView*>(pipe_.views[i].Get())) {
      view->GetDesc(&v.view);
      if (auto* tex = dynamic_cast<Texture2D*>(view->resource())) {
        tex->GetDesc(&v.texture);
        v.resource = tex;
      }
    }
    d.views.push_back(v);
  }
  // Samplers follow the same rule, with a zeroed description for a gap.
  size_t lastSampler = 0;
  for (size_t i = 0; i < 8; ++i)
    if (pipe_.samplers[i]) lastSampler = i + 1;
  for (size_t i = 0; i < lastSampler; ++i) {
    D3D11_SAMPLER_DESC s{};
    if (pipe_.samplers[i]) pipe_.samplers[i]->GetDesc(&s);
    d.samplers.push_back(s);
  }
  d.vertexBytes = bytesOf(pipe_.vertexBuffer.Get());
  d.vertexStride = pipe_.vertexStride;
  d.vertexOffset = pipe_.vertexOffset;
  d.indexBytes = bytesOf(pipe_.indexBuffer.Get());
  d.indexFormat = pipe_.indexFormat;
  d.vsConstantBytes = bytesOf(pipe_.vsConstants.Get());
  d.psConstantBytes = bytesOf(pipe_.psConstants.Get());
  d.psConstant1Bytes = bytesOf(pipe_.psConstants1.Get());
  d.topology = pipe_.topology;
  {
    // The braces end this lock before any drawing starts. The record is moved into the list, so d
    // must not be read below.
    std::lock_guard<std::mutex> lock(recordMutex);
    draws.push_back(std::move(d));
    trimRecords(draws, kKeptRecords);
  }
  if (target_ && pipe_.topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) {
    // The draw runs after the device's earlier work; other devices' work only as far as it is done.
    const GpuRead read;
    // UINT64_MAX lies at or above any mark, so the whole queue of this device is finished before
    // the draw reads its inputs.
    state_->gpu.finishLocked(UINT64_MAX);
    execute(indexCount, startIndex, baseVertex);
  }
}

// Keeps a shorter record than DrawIndexed, without layout, views or buffer bytes. The vertex count
// and first vertex go into indexCount and startIndex, and indexed = false tells a reader so.
void Context::Draw(UINT vertexCount, UINT startVertex) {
  const ContextCall call(*state_);
  record("Draw");
  winsim::DrawCall d;
  d.indexed = false;
  d.indexCount = vertexCount;
  d.startIndex = startVertex;
  d.vertexShader = pipe_.vs != nullptr;
  d.pixelShader = pipe_.ps != nullptr;
  d.topology = pipe_.topology;
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    draws.push_back(std::move(d));
    trimRecords(draws, kKeptRecords);
  }
  // Execution depends on a bound render target view here, not on target_ as in DrawIndexed, and a
  // removed device only records the call.
  if (pipe_.renderTarget && !state_->removed() && pipe_.topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) {
    {
      // The draw reads what this device's earlier work wrote: that work runs first, as on the GPU.
      const GpuRead wait;
      state_->gpu.finishLocked(UINT64_MAX);
    }
    executeIntoView(vertexCount, startVertex);
  }
}

HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
  const ContextCall call(*state_);
  record("Map");
  // Cleared before any check, so a failing return leaves a null pointer and not a stale one.
  if (mapped) *mapped = D3D11_MAPPED_SUBRESOURCE{nullptr, 0, 0};
  // An injected failure comes before validation, so it is returned whatever the arguments are and
  // nothing gets mapped.
  if (HRESULT hr = injected("ID3D11DeviceContext::Map"); FAILED(hr)) return hr;
  if (state_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  constexpr const char* kMap = "Map";
  if (!resource || !mapped)
    return refuse(E_INVALIDARG, "D3D11", kMap, "map-arguments", "no resource or no mapped-subresource pointer");
  // WRITE_DISCARD and WRITE_NO_OVERWRITE count as writes, and READ_WRITE sets both flags.
  const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  const bool write = type != D3D11_MAP_READ;
  if (auto* buf = dynamic_cast<Buffer*>(resource)) {
    const D3D11_BUFFER_DESC& d = buf->desc();
    if (subresource != 0)
      return refuse(E_INVALIDARG, "D3D11", kMap, "map-subresource", "a buffer has only subresource 0");
    if (buf->mapped) return refuse(E_INVALIDARG, "D3D11", kMap, "map-twice", "the buffer is already mapped");
    if (type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) {
      if (d.Usage != D3D11_USAGE_DYNAMIC)
        return refuse(E_INVALIDARG, "D3D11", kMap, "map-type",
                      "WRITE_DISCARD / WRITE_NO_OVERWRITE need a D3D11_USAGE_DYNAMIC resource");
    } else if (d.Usage != D3D11_USAGE_STAGING) {
      return refuse(E_INVALIDARG, "D3D11", kMap, "map-type",
                    "READ / WRITE / READ_WRITE need a D3D11_USAGE_STAGING resource");
    }
    // Buffers do not wait for the queue: UpdateSubresource writes their bytes during the call and
    // copies accept textures only, so the work queued by these methods never touches them.
    buf->mapped = true;
    mapped->pData = buf->bytes().data();
    mapped->RowPitch = d.ByteWidth;
    mapped->DepthPitch = d.ByteWidth;
    return S_OK;
  }
  auto* tex = dynamic_cast<Texture2D*>(resource);
  if (!tex) return refuse(E_INVALIDARG, "D3D11", kMap, "map-arguments", "the resource is not a buffer or a 2D texture");
  if (tex->state() != state_)
    return refuse(E_INVALIDARG, "D3D11", kMap, "cross-device-use", "the resource was created on another device");
  TextureStorage& s = *tex->storage();
  // Must come before s.mapped is indexed, since the index is the caller's.
  if (subresource >= s.subresourceCount())
    return refuse(E_INVALIDARG, "D3D11", kMap, "map-subresource",
                  "subresource " + std::to_string(subresource) + " does not exist");
  if (s.mapped[subresource])
    return refuse(E_INVALIDARG, "D3D11", kMap, "map-twice", "the subresource is already mapped");
  if (type == D3D11_MAP_WRITE_DISCARD) {
    if (s.desc.Usage != D3D11_USAGE_DYNAMIC)
      return refuse(E_INVALIDARG, "D3D11", kMap, "map-type", "WRITE_DISCARD needs a D3D11_USAGE_DYNAMIC resource");
  } else if (type == D3D11_MAP_WRITE_NO_OVERWRITE) {
    // Textures of this runtime level take only DISCARD.
    return refuse(E_INVALIDARG, "D3D11", kMap, "map-type", "WRITE_NO_OVERWRITE is not allowed on a texture");
  } else {
    // Usage alone is not enough: a staging texture created with CPU read access only can be mapped
    // for READ but is refused for READ_WRITE.
    if (s.desc.Usage != D3D11_USAGE_STAGING)
      return refuse(E_INVALIDARG, "D3D11", kMap, "map-type",
                    "READ / WRITE / READ_WRITE need a D3D11_USAGE_STAGING resource");
    if ((read && !(s.desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) ||
        (write && !(s.desc.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)))
      return refuse(E_INVALIDARG, "D3D11", kMap, "map-type",
                    "the map type needs CPU access the resource was not created with");
  }
  // Masking out the one known flag leaves a non-zero value if some other bit is set.
  if (flags & ~UINT(D3D11_MAP_FLAG_DO_NOT_WAIT))
    return refuse(E_INVALIDARG, "D3D11", kMap, "map-arguments", "unknown map flags");
  {
    // Mapping waits for the GPU work queued before it (or says it is still running).
    const GpuRead wait;
    if (state_->gpu.hasPendingLocked()) {
      // Returned before the subresource is marked as mapped, so the caller can simply try again.
      // It is an ordinary answer and no violation is reported.
      if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) return DXGI_ERROR_WAS_STILL_DRAWING;
      state_->gpu.finishLocked(UINT64_MAX);
    }
  }
  const TextureStorage::Sub sub = s.sub(subresource);
  countCpuPictureBytes(pictureBytes(s, sub), &state_->cpuPictureBytes);
  // Discarded memory holds whatever the driver had there; a writer that skips bytes is caught.
  if (type == D3D11_MAP_WRITE_DISCARD) std::memset(sub.data, 0xCD, sub.size);
  // Set only once nothing can fail any more. Until Unmap clears it, a second Map and copies from
  // or to this subresource are refused.
  s.mapped[subresource] = true;
  mapped->pData = sub.data;
  mapped->RowPitch = sub.rowPitch;
  mapped->DepthPitch = UINT(sub.size);
  return S_OK;
}

void Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  const ContextCall call(*state_);
  record("Unmap");
  if (auto* buf = dynamic_cast<Buffer*>(resource)) {
    buf->mapped = false;
    return;
  }
  auto* tex = dynamic_cast<Texture2D*>(resource);
  // The order of the tests matters: the cast result and the range are checked before the flag is
  // indexed.
  if (!tex || subresource >= tex->storage()->mapped.size() || !tex->storage()->mapped[subresource]) {
    drop("Unmap", "unmap-not-mapped", "the subresource is not mapped");
    return;
  }
  tex->storage()->mapped[subresource] = false;
}

// Only recorded, since GetData depends solely on what End stores.
void Context::Begin(ID3D11Asynchronous*) {
  const ContextCall call(*state_);
  record("Begin");
}

// Arms the query. The mark of the last submitted work is kept, so work queued afterwards does not
// delay the result, and the number of polls to hold back is copied at this moment. Ending the same
// query again overwrites both.
void Context::End(ID3D11Asynchronous* async) {
  const ContextCall call(*state_);
  record("End");
  if (auto* q = dynamic_cast<Query*>(async)) {
    q->ended = true;
    q->pendingPolls = eventQueryHeldPolls().load();
    q->gpuMark = state_->gpu.lastSubmitted();
  }
}

HRESULT Context::GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT) {
  const ContextCall call(*state_);
  record("GetData");
  auto* q = dynamic_cast<Query*>(async);
  if (!q) return E_INVALIDARG;
  if (state_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  if (!q->ended) return S_FALSE;
  // A positive count is used up one poll at a time: 2 gives S_FALSE twice, and the third poll
  // looks at the queue. A negative count is never lowered, so the query stays pending until End is
  // called again.
  if (q->pendingPolls != 0) {
    if (q->pendingPolls > 0) --q->pendingPolls;
    return S_FALSE;
  }
  // S_FALSE passes SUCCEEDED, so callers have to compare with S_OK to know that the work is done.
  if (!state_->gpu.completed(q->gpuMark)) return S_FALSE;
  // A null data pointer asks for the status only, and size is then not checked.
  if (data) {
    if (size != sizeof(BOOL)) return E_INVALIDARG;
    *static_cast<BOOL*>(data) = TRUE;
  }
  return S_OK;
}

// Checks everything during the call and only then queues the byte copy, so a refused copy leaves
// the destination untouched and a later Map sees an accepted one finished.
void Context::CopySubresourceRegion(ID3D11Resource* dstRes, UINT dstSub, UINT dstX, UINT dstY, UINT dstZ,
                                    ID3D11Resource* srcRes, UINT srcSub, const D3D11_BOX* box) {
  const ContextCall call(*state_);
  record("CopySubresourceRegion");
  auto* dst = dynamic_cast<Texture2D*>(dstRes);
  auto* src = dynamic_cast<Texture2D*>(srcRes);
  // The runtime drops invalid copies without a result; they are counted for tests instead. A
  // resource of another device is invalid here even when it shares memory with one of this device:
  // it has to be opened on this device first (OpenSharedResource).
  constexpr const char* kCopy = "CopySubresourceRegion";
  if (state_->removed()) {
    ignore();  // a removed device drops every call; that is no fault of the caller
    return;
  }
  if (!dst || !src || dstZ != 0) {
    drop(kCopy, "copy-arguments", "source and destination must be 2D textures, DstZ 0");
    return;
  }
  if (dst->state() != state_ || src->state() != state_) {
    drop(kCopy, "cross-device-use", "a resource of another device (open it on this one with OpenSharedResource)");
    return;
  }
  TextureStorage& d = *dst->storage();
  TextureStorage& s = *src->storage();
  // Guards the indexing of mapped and the sub lookups that follow.
  if (dstSub >= d.subresourceCount() || srcSub >= s.subresourceCount()) {
    drop(kCopy, "copy-subresource", "a subresource index beyond the resource");
    return;
  }
  // Formats of one typeless group only (here: the same format); the debug layer reports the rest.
  if (d.desc.Format != s.desc.Format) {
    drop(kCopy, "copy-format", "source and destination formats are incompatible");
    return;
  }
  if (d.desc.Usage == D3D11_USAGE_IMMUTABLE) {
    drop(kCopy, "copy-immutable", "the destination is D3D11_USAGE_IMMUTABLE");
    return;
  }
  // Queued work would otherwise change or read memory that the program may be using through its
  // mapped pointer.
  if (d.mapped[dstSub] || s.mapped[srcSub]) {
    drop(kCopy, "copy-mapped", "a subresource of the copy is mapped");
    return;
  }
  const TextureStorage::Sub ds = d.sub(dstSub);
  const TextureStorage::Sub ss = s.sub(srcSub);
  D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, ss.width, ss.height, 1};
  // The empty and reversed cases are tested first, so the unsigned differences after them cannot
  // wrap. For example, a box 64 wide placed at dstX 100 in a destination 128 wide reaches 164 and
  // is dropped.
  if (b.right <= b.left || b.bottom <= b.top || b.right > ss.width || b.bottom > ss.height ||
      dstX + (b.right - b.left) > ds.width || dstY + (b.bottom - b.top) > ds.height) {
    drop(kCopy, "copy-box",
         "the source box is empty or outside the source subresource, or the region outside the destination");
    return;
  }
  const bool nv12 = s.desc.Format == DXGI_FORMAT_NV12;
  // ORing the coordinates leaves the lowest bit set if one of them is odd. One chroma pair covers
  // 2x2 texels, so an odd edge would split it.
  if (nv12 && ((b.left | b.top | b.right | b.bottom | dstX | dstY) & 1)) {
    drop(kCopy, "copy-box", "an NV12 region must start and end on even texels");
    return;
  }
  const UINT bpp = bytesPerTexel(s.desc.Format);
  const int planes = planeCount(s.desc.Format);
  // Captures by value because the closure may run after this call has returned and its locals are
  // gone.
  submitCopy(dst->storage(), dstSub, src->storage(), srcSub, [=](const TextureStorage::Sub& to, const TextureStorage::Sub& from) {
    for (int plane = 0; plane < planes; ++plane) {
      const UINT shift = plane ? 1 : 0;
      // The chroma plane begins after height full rows: with a pitch of 256 and a height of 64 its
      // offset is 16384.
      const uint8_t* srcPlane = from.data + (plane ? size_t(from.rowPitch) * from.height : 0);
      uint8_t* dstPlane = to.data + (plane ? size_t(to.rowPitch) * to.height : 0);
      // The chroma plane has half the rows: a 64x32 NV12 region copies 32 rows of 64 bytes, then
      // 16 rows of 64.
      const UINT rows = (b.bottom - b.top) >> shift;
      const size_t rowBytes = size_t(b.right - b.left) * bpp;  // NV12 chroma: half the texels, two bytes each
      for (UINT y = 0; y < rows; ++y) {
        std::memcpy(dstPlane + size_t((dstY >> shift) + y) * to.rowPitch + size_t(dstX) * bpp,
                    srcPlane + size_t((b.top >> shift) + y) * from.rowPitch + size_t(b.left) * bpp, rowBytes);
      }
    }
  });
  // Counts accepted copies at submission, before their bytes have necessarily moved.
  std::lock_guard<std::mutex> lock(recordMutex);
  ++copies;
}

void Context::CopyResource(ID3D11Resource* dst, ID3D11Resource* src) {
  const ContextCall call(*state_);
  auto* s = dynamic_cast<Texture2D*>(src);
  auto* d = dynamic_cast<Texture2D*>(dst);
  if (!s || !d || s->storage()->desc.ArraySize != d->storage()->desc.ArraySize ||
      s->storage()->desc.MipLevels != d->storage()->desc.MipLevels) {
    record("CopyResource");
    drop("CopyResource", "copy-arguments",
         "source and destination must be textures of the same array size and mip levels");
    return;
  }
  // Each subresource goes through the full checks of CopySubresourceRegion and is recorded and
  // counted there. Two slices with one mip level therefore show up as two region copies, with no
  // CopyResource entry.
  for (UINT i = 0; i < s->storage()->subresourceCount(); ++i) CopySubresourceRegion(dst, i, 0, 0, 0, src, i, nullptr);
}

void Context::UpdateSubresource(ID3D11Resource* dstRes, UINT dstSub, const D3D11_BOX* box, const void* src,
                                UINT srcRowPitch, UINT) {
  const ContextCall call(*state_);
  record("UpdateSubresource");
  constexpr const char* kUpdate = "UpdateSubresource";
  if (state_->removed()) {
    ignore();
    return;
  }
  if (!src) {
    drop(kUpdate, "update-arguments", "no source data");
    return;
  }
  if (auto* buf = dynamic_cast<Buffer*>(dstRes)) {
    const D3D11_BUFFER_DESC& d = buf->desc();
    // Constant buffers are updated whole; other buffers may take a byte range.
    if (dstSub != 0 || d.Usage != D3D11_USAGE_DEFAULT || ((d.BindFlags & D3D11_BIND_CONSTANT_BUFFER) && box)) {
      drop(kUpdate, "update-arguments",
           "a buffer is updated as subresource 0 of D3D11_USAGE_DEFAULT, a constant buffer whole");
      return;
    }
    // For a buffer the box is a byte range. Left 16 and right 48 write 32 bytes at offset 16,
    // taken from the start of src and not from src + 16.
    const UINT left = box ? box->left : 0;
    const UINT right = box ? box->right : d.ByteWidth;
    if (right > d.ByteWidth || right <= left) {
      drop(kUpdate, "update-arguments", "the box is empty or outside the buffer");
      return;
    }
    // Buffer bytes change at once, without the queue, so the next draw records the new contents.
    std::memcpy(buf->bytes().data() + left, src, right - left);
    std::lock_guard<std::mutex> lock(recordMutex);
    const auto* p = static_cast<const uint8_t*>(src);
    bufferUpdates.push_back({d.BindFlags, left, std::vector<uint8_t>(p, p + (right - left))});
    trimRecords(bufferUpdates, kKeptRecords);
    return;
  }
  auto* tex = dynamic_cast<Texture2D*>(dstRes);
  if (!tex || dstSub >= tex->storage()->subresourceCount() || tex->storage()->desc.Usage != D3D11_USAGE_DEFAULT) {
    drop(kUpdate, "update-arguments",
         "the destination must be an existing subresource of a D3D11_USAGE_DEFAULT resource");
    return;
  }
  if (tex->state() != state_) {
    drop(kUpdate, "cross-device-use", "the resource was created on another device");
    return;
  }
  TextureStorage& s = *tex->storage();
  const TextureStorage::Sub sub = s.sub(dstSub);
  const UINT bpp = bytesPerTexel(s.desc.Format);
  D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sub.width, sub.height, 1};
  if (s.desc.Format == DXGI_FORMAT_NV12 || b.right > sub.width || b.bottom > sub.height || b.right <= b.left ||
      b.bottom <= b.top) {
    drop(kUpdate, "update-arguments", "an NV12 destination, or a box that is empty or outside the subresource");
    return;
  }
  // The runtime takes the caller's bytes at the call; the GPU writes them later.
  const size_t rowBytes = size_t(b.right - b.left) * bpp;
  // The copy is packed without row padding, so its rows lie rowBytes apart while those of the
  // caller lie srcRowPitch apart. The first source row belongs to b.top.
  std::vector<uint8_t> rows(rowBytes * (b.bottom - b.top));
  for (UINT y = b.top; y < b.bottom; ++y)
    std::memcpy(rows.data() + size_t(y - b.top) * rowBytes, static_cast<const uint8_t*>(src) + size_t(y - b.top) * srcRowPitch,
                rowBytes);
  std::shared_ptr<TextureStorage> target = tex->storage();
  // The closure owns the packed rows and the storage, so neither the caller's memory nor the
  // texture has to last until the work runs.
  state_->gpu.submit(
      [target, dstSub, b, bpp, rowBytes, rows = std::move(rows)] {
        const TextureStorage::Sub to = target->sub(dstSub);
        for (UINT y = b.top; y < b.bottom; ++y)
          std::memcpy(to.data + size_t(y) * to.rowPitch + size_t(b.left) * bpp, rows.data() + size_t(y - b.top) * rowBytes,
                      rowBytes);
      },
      {target});
}

// Assigning a fresh Pipeline releases the references the bindings held. Queued work and the
// recorded calls and draws stay.
void Context::ClearState() {
  const ContextCall call(*state_);
  record("ClearState");
  pipe_ = Pipeline();
}

// Leaves the queue as it is: Map of a texture and draws that are carried out finish the pending
// work themselves.
void Context::Flush() {
  const ContextCall call(*state_);
  record("Flush");
}

}  // namespace winsim_impl
