// The simulated Direct3D 9 object and device, its textures, surfaces and event queries.
// A Direct3D 9Ex device (Direct3DCreate9Ex, CreateDeviceEx) shares: default-pool textures and
// surfaces may be created with a share handle, which Direct3D 11 and ANGLE's EGL open on a device of
// the same adapter. A plain Direct3D 9 device refuses to share, as the runtime does.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <ovkcolor/yuvtorgb.h>

#include "d3d9core.h"
#include "profile.h"
#include "validation.h"

namespace winsim_impl {

namespace {

// The SDK names no NV12 format; it is the FOURCC.
constexpr D3DFORMAT kD3DFmtNV12 = D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2'));

// Both formats take four bytes a texel in B, G, R, A order, and the `* 4` offsets in readBgra,
// StretchRect and fill rely on that. A format added here must keep that layout.
bool rgbFormat(D3DFORMAT f) { return f == D3DFMT_A8R8G8B8 || f == D3DFMT_X8R8G8B8; }

// Right and bottom are exclusive, so on a 1920x1080 surface right = 1920 passes, while an empty or
// inverted rectangle fails. The sign checks come first: once left >= 0 and left < right hold, the
// casts to UINT cannot turn a negative edge into a huge one. Callers rely on this before they
// compute byte offsets without further checks.
bool validRect(const RECT& r, const D3DSURFACE_DESC& d) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && UINT(r.right) <= d.Width &&
         UINT(r.bottom) <= d.Height;
}

// Clamps before rounding, so the result fits a byte: -3.2 gives 0 and 260.7 gives 255. Without the
// clamp the cast would wrap around.
uint8_t clamp8(double v) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, v)))); }

// BT.601, limited range: the conversion the video processor of a DXVA2 driver applies.
void yuvToBgra(int y, int u, int v, uint8_t* out) {
  // A function-local static: the coefficients are computed on the first call and reused for every
  // later pixel.
  static const ovkcolor::YuvToRgb kBt601 = ovkcolor::coefficients(ovkcolor::Matrix::BT601, ovkcolor::Range::Limited);
  uint8_t rgb[3];
  ovkcolor::convert(kBt601, uint8_t(y), uint8_t(u), uint8_t(v), rgb);
  // convert fills R, G, B, while the surfaces store B first, hence the swap of the outer two. NV12
  // carries no alpha, so the pixel is made opaque.
  out[0] = rgb[2];
  out[1] = rgb[1];
  out[2] = rgb[0];
  out[3] = 0xff;
}

// The opposite direction of yuvToBgra, in the same limited range: black gives Y 16 and white gives
// 16 + 0.858823 * 255, about 235. For any grey the U and V weights cancel out to 128. fill uses it
// to turn an RGB fill colour into NV12.
void rgbToYuv(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = clamp8(16 + 0.256788 * r + 0.504129 * g + 0.097906 * b);
  *u = clamp8(128 - 0.148223 * r - 0.290993 * g + 0.439216 * b);
  *v = clamp8(128 + 0.439216 * r - 0.367788 * g - 0.071427 * b);
}

// One pixel of a surface as BGRA.
void readBgra(const TextureStorage& s, UINT x, UINT y, uint8_t* out) {
  if (s.desc.Format == DXGI_FORMAT_NV12) {
    // The chroma plane starts right after Height rows of luma and uses the same row pitch. One U,
    // V pair serves a 2x2 block: for x = 5, y = 3 it lies in chroma row 1 at byte (5 / 2) * 2 = 4,
    // the same pair that x = 4 and y = 2 read.
    const uint8_t* chroma = s.bytes.data() + size_t(s.rowPitch) * s.desc.Height;
    const uint8_t* uv = chroma + size_t(y / 2) * s.rowPitch + (x / 2) * 2;
    yuvToBgra(s.bytes[size_t(y) * s.rowPitch + x], uv[0], uv[1], out);
    return;
  }
  // The fourth byte is copied as stored, even where the source format gives it no meaning.
  // StretchRect overwrites it when the destination has no alpha.
  std::memcpy(out, s.bytes.data() + size_t(y) * s.rowPitch + x * 4, 4);
}

// There is no AddRef here: the reference the object is created with passes to the caller. Callers
// name T explicitly because the new object has the concrete type and `out` the interface type, so
// deduction would find two different answers.
template <class T>
HRESULT giveOut(T* object, T** out) {
  *out = object;
  return S_OK;
}

}  // namespace

// Other formats map to DXGI_FORMAT_UNKNOWN instead of failing, so the create methods check the
// format before they ask for storage.
DXGI_FORMAT dxgiFormatOf(D3DFORMAT format) {
  // Not a switch: NV12 is a FOURCC outside the enumeration.
  if (format == D3DFMT_A8R8G8B8) return DXGI_FORMAT_B8G8R8A8_UNORM;
  if (format == D3DFMT_X8R8G8B8) return DXGI_FORMAT_B8G8R8X8_UNORM;
  if (format == kD3DFmtNV12) return DXGI_FORMAT_NV12;
  return DXGI_FORMAT_UNKNOWN;
}

// Describes the memory as a Direct3D 11 texture, the form TextureStorage keeps, with one level and
// one slice. Every storage gets the shared flag, even if no handle was asked for; a handle comes
// into being only when a create method calls shareStorage. The adapter LUID is stamped on
// afterwards because the description has no field for it.
std::shared_ptr<TextureStorage> makeStorage9(UINT width, UINT height, D3DFORMAT format, LUID adapterLuid) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = dxgiFormatOf(format);
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  // NV12 gets no render target binding, in line with StretchRect, which refuses it as a
  // destination.
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | (format == kD3DFmtNV12 ? 0 : D3D11_BIND_RENDER_TARGET);
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  std::shared_ptr<TextureStorage> storage = makeTextureStorage(desc);
  storage->adapterLuid = adapterLuid;
  return storage;
}

// `com` is a plain pointer that ~Device9 clears, so a child that outlives its device gets
// D3DERR_INVALIDCALL and a null `*out`, not a dangling pointer. On success the caller owns one
// reference and must release it.
HRESULT Child9::device(IDirect3DDevice9** out) {
  if (!out) return D3DERR_INVALIDCALL;
  *out = state_->com;
  if (!*out) return D3DERR_INVALIDCALL;
  (*out)->AddRef();
  return D3D_OK;
}

// --- Surface9 ---

Surface9::Surface9(std::shared_ptr<Device9State> state, std::shared_ptr<TextureStorage> storage,
                   const D3DSURFACE_DESC& desc, Texture9* container)
    : Child9(std::move(state)), storage_(std::move(storage)), desc_(desc), container_(container) {
  // The same condition by which LockRect refuses; change both together, or the published entry
  // will disagree with what a lock does.
  const bool lockable = !(desc.Usage & D3DUSAGE_RENDERTARGET);
  // The entry is made under the interface pointer, and the destructor withdraws it with the same
  // cast. The class has two bases, so a bare `this` could be a different address.
  publishObject(static_cast<IDirect3DSurface9*>(this),
                {Api::D3D9, state_.get(), static_cast<IDirect3DSurface9*>(this), storage_, lockable});
}

Surface9::~Surface9() { withdrawObject(static_cast<IDirect3DSurface9*>(this)); }

// A level has no lifetime of its own: its references go to the texture, so holding just the level
// keeps the texture alive. A plain offscreen surface has no container and uses its own count.
ULONG Surface9::AddRef() { return container_ ? container_->AddRef() : addRef(); }
ULONG Surface9::Release() { return container_ ? container_->Release() : release(); }

HRESULT Surface9::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (riid != __uuidof(IUnknown) && riid != __uuidof(IDirect3DResource9) && riid != __uuidof(IDirect3DSurface9))
    return E_NOINTERFACE;
  // This is the forwarding AddRef, so for a level the new reference is counted on the texture,
  // where the matching Release will look for it.
  AddRef();
  *object = static_cast<IDirect3DSurface9*>(this);
  return S_OK;
}

HRESULT Surface9::GetContainer(REFIID riid, void** container) {
  if (!container) return D3DERR_INVALIDCALL;
  *container = nullptr;
  // A level answers with its texture, a plain surface with its device. For the device, the
  // reference taken by device() is dropped again after QueryInterface has added the caller's own.
  // If the device is already gone, the answer is E_NOINTERFACE.
  if (container_) return container_->QueryInterface(riid, container);
  IDirect3DDevice9* d = nullptr;
  if (FAILED(device(&d))) return E_NOINTERFACE;
  const HRESULT hr = d->QueryInterface(riid, container);
  d->Release();
  return hr;
}

HRESULT Surface9::GetDesc(D3DSURFACE_DESC* desc) {
  if (!desc) return D3DERR_INVALIDCALL;
  *desc = desc_;
  return D3D_OK;
}

HRESULT Surface9::LockRect(D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) {
  if (!out) return D3DERR_INVALIDCALL;
  if (HRESULT hr = injected("IDirect3DSurface9::LockRect"); FAILED(hr)) return hr;
  // Render targets in the default pool are not lockable.
  if (locked) return refuse(D3DERR_INVALIDCALL, "D3D9", "LockRect", "d3d9-lock-twice", "the surface is already locked");
  if (desc_.Usage & D3DUSAGE_RENDERTARGET)
    return refuse(D3DERR_INVALIDCALL, "D3D9", "LockRect", "d3d9-lock-render-target",
                  "a default-pool render target is not lockable");
  const RECT whole{0, 0, LONG(desc_.Width), LONG(desc_.Height)};
  const RECT r = rect ? *rect : whole;
  // Must come before the pointer arithmetic below, which trusts the rectangle to lie inside the
  // surface.
  if (!validRect(r, desc_)) return D3DERR_INVALIDCALL;
  {
    // A lock waits for the device's GPU work on the surface (or says it is still running).
    const GpuRead read;
    // The guard spans both the check and the wait, and is dropped at the end of the block. With
    // D3DLOCK_DONOTWAIT the method leaves before `locked` is set, so the caller can simply try
    // again and owes no UnlockRect.
    if (foreignWritesPendingLocked(*storage_, nullptr)) {
      if (flags & D3DLOCK_DONOTWAIT) return D3DERR_WASSTILLDRAWING;
      finishWritesToLocked(*storage_);
    }
  }
  const UINT bpp = bytesPerTexel(storage_->desc.Format);
  // Widened to 64 bits before multiplying. For NV12 the rectangle counts luma only, and the chroma
  // adds half as much again: at one byte per texel, 1920x1080 gives 2073600 + 1036800 = 3110400
  // bytes.
  const uint64_t lockedBytes = uint64_t(r.right - r.left) * uint64_t(r.bottom - r.top) * bpp;
  countCpuPictureBytes(storage_->desc.Format == DXGI_FORMAT_NV12 ? lockedBytes + lockedBytes / 2 : lockedBytes,
                       &state_->cpuPictureBytes);
  // The pitch is that of the storage, padding included, so callers must step rows by it and not by
  // width times texel size. `pBits` points straight into the storage at the rectangle's first
  // texel: left 10, top 2 at four bytes per texel is 2 * rowPitch + 40. No copy is made, so writes
  // land at once.
  out->Pitch = INT(storage_->rowPitch);
  out->pBits = storage_->bytes.data() + size_t(r.top) * storage_->rowPitch + size_t(r.left) * bpp;
  locked = true;
  return D3D_OK;
}

HRESULT Surface9::UnlockRect() {
  if (!locked) return D3DERR_INVALIDCALL;
  // There is nothing to write back, as the lock handed out the storage itself. Clearing the flag
  // lets StretchRect, ColorFill and the next LockRect accept the surface again.
  locked = false;
  return D3D_OK;
}

// --- Texture9 ---

Texture9::Texture9(std::shared_ptr<Device9State> state, std::shared_ptr<TextureStorage> storage,
                   const D3DSURFACE_DESC& desc)
    : Child9(state), level0_(new Surface9(state, std::move(storage), desc, this)) {}

// Deleted directly and not through Release, because the level's Release would forward to this
// texture, which is already being destroyed.
Texture9::~Texture9() { delete level0_; }

HRESULT Texture9::QueryInterface(REFIID riid, void** object) {
  return answerQuery<IDirect3DTexture9>(
      this, riid, object, {__uuidof(IDirect3DResource9), __uuidof(IDirect3DBaseTexture9), __uuidof(IDirect3DTexture9)});
}

HRESULT Texture9::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
  if (level != 0) return D3DERR_INVALIDCALL;
  // A null `desc` is caught by the surface's own GetDesc.
  return level0_->GetDesc(desc);
}

HRESULT Texture9::GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (HRESULT hr = injected("IDirect3DTexture9::GetSurfaceLevel"); FAILED(hr)) return hr;
  if (level != 0) return D3DERR_INVALIDCALL;
  // Counts on the texture, so the returned surface keeps the whole texture alive. Each call hands
  // out the same level object.
  level0_->AddRef();
  *surface = level0_;
  return D3D_OK;
}

// --- Query9 ---

HRESULT Query9::Issue(DWORD flags) {
  if (HRESULT hr = injected("IDirect3DQuery9::Issue"); FAILED(hr)) return hr;
  if (!(flags & D3DISSUE_END)) return D3DERR_INVALIDCALL;  // an event query only ends
  std::lock_guard<std::mutex> lock(state_->mutex);
  issued_ = true;
  // The hold is copied at Issue, so a later change to `holdPolls` affects queries issued after it
  // and not this one. Issuing again starts the count afresh.
  notDone_ = state_->holdPolls;
  // Marks the work submitted so far; anything submitted after this does not delay the query.
  gpuMark_ = state_->gpu.lastSubmitted();
  return D3D_OK;
}

HRESULT Query9::GetData(void* data, DWORD size, DWORD) {
  {
    // Counted before any check, so polls that fail or answer "not done" are included.
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->polls;
  }
  if (HRESULT hr = injected("IDirect3DQuery9::GetData"); FAILED(hr)) return hr;
  // `data` may be null: the caller then learns the state from the return code alone, and the size
  // is not checked.
  if (data && size < sizeof(BOOL)) return D3DERR_INVALIDCALL;
  // The artificial hold comes before the real GPU check. With `holdPolls` 2 the first two calls
  // return S_FALSE and the third goes on to the timeline. A negative count is not decremented, so
  // such a query stays "not done" until it is issued again. A query not yet issued skips both
  // tests and reports TRUE.
  if (issued_ && notDone_ != 0) {
    if (notDone_ > 0) --notDone_;
    return S_FALSE;
  }
  if (issued_ && !state_->gpu.completed(gpuMark_)) return S_FALSE;
  if (data) *static_cast<BOOL*>(data) = TRUE;
  return S_OK;
}

// --- Device9 ---

Device9::Device9(bool ex, IDirect3D9* creator, LUID adapterLuid, const D3DDEVICE_CREATION_PARAMETERS& parameters)
    : state_(std::make_shared<Device9State>()), creator_(creator), parameters_(parameters) {
  // Keeps the creator alive for as long as the device, so that GetDirect3D can hand it out; the
  // destructor gives this reference back.
  creator_->AddRef();
  state_->com = this;
  state_->ex = ex;
  state_->adapterLuid = adapterLuid;
  publishObject(static_cast<IDirect3DDevice9*>(this),
                {Api::D3D9, state_.get(), static_cast<IDirect3DDevice9*>(this), nullptr, false});
}

Device9::~Device9() {
  // Children may still hold the shared state after this, and the null tells their GetDevice that
  // the device is gone.
  state_->com = nullptr;
  withdrawObject(static_cast<IDirect3DDevice9*>(this));
  creator_->Release();
}

HRESULT Device9::GetDirect3D(IDirect3D9** d3d) {
  if (!d3d) return D3DERR_INVALIDCALL;
  // The caller gets a reference of its own, separate from the one the device keeps.
  creator_->AddRef();
  *d3d = creator_;
  return D3D_OK;
}

HRESULT Device9::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) {
  if (!parameters) return D3DERR_INVALIDCALL;
  *parameters = parameters_;
  return D3D_OK;
}

HRESULT Device9::QueryInterface(REFIID riid, void** object) {
  // On a plain device the Ex interface is left out of the list passed below, although the class
  // implements it, so that callers cannot mistake the device for one that shares.
  if (state_->ex && riid == __uuidof(IDirect3DDevice9Ex))
    return answerQuery<IDirect3DDevice9Ex>(this, riid, object, {__uuidof(IDirect3DDevice9Ex)});
  return answerQuery<IDirect3DDevice9>(this, riid, object, {__uuidof(IDirect3DDevice9)});
}

HRESULT Device9::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                               IDirect3DTexture9** out, HANDLE* sharedHandle) {
  if (!out) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (HRESULT hr = injected("IDirect3DDevice9::CreateTexture"); FAILED(hr)) return hr;
  // `levels` of 0 is accepted too and gives a single level, as GetLevelCount reports. The record
  // below keeps the number as it was asked for.
  if (width == 0 || height == 0 || levels > 1) return D3DERR_INVALIDCALL;  // one level is all we keep
  // NV12 is refused here; it is available through CreateOffscreenPlainSurface.
  if (!rgbFormat(format)) return D3DERR_NOTAVAILABLE;
  if ((usage & D3DUSAGE_RENDERTARGET) && pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
  if (sharedHandle && !state_->ex)
    return refuse(D3DERR_INVALIDCALL, "D3D9", "CreateTexture", "d3d9-share-needs-ex",
                  "pSharedHandle given on a device that is not an IDirect3DDevice9Ex");
  // Opening an existing shared resource (a handle given in) is not simulated.
  if (sharedHandle && (*sharedHandle || pool != D3DPOOL_DEFAULT)) return D3DERR_INVALIDCALL;
  // Usage and pool are kept in the description because LockRect, StretchRect and ColorFill decide
  // by them later.
  D3DSURFACE_DESC desc{format, D3DRTYPE_SURFACE, usage, pool, D3DMULTISAMPLE_NONE, 0, width, height};
  auto storage = makeStorage9(width, height, format, state_->adapterLuid);
  // Must precede the move of `storage` into the texture below, which leaves this pointer empty.
  if (sharedHandle) *sharedHandle = shareStorage(storage);
  {
    // The lock covers just the record list, which tests read from other threads. Refused calls
    // have returned by now, so the list holds successful creations, trimmed to a bounded number.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->createdTextures.push_back({width, height, levels, usage, format, pool, sharedHandle != nullptr});
    trimRecords(state_->createdTextures, kKeptRecords);
  }
  return giveOut<IDirect3DTexture9>(new Texture9(state_, std::move(storage), desc), out);
}

HRESULT Device9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                             IDirect3DSurface9** out, HANDLE* sharedHandle) {
  if (!out) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (HRESULT hr = injected("IDirect3DDevice9::CreateOffscreenPlainSurface"); FAILED(hr)) return hr;
  if (width == 0 || height == 0 || pool == D3DPOOL_MANAGED) return D3DERR_INVALIDCALL;
  if (!rgbFormat(format) && format != kD3DFmtNV12) return D3DERR_NOTAVAILABLE;
  // NV12 stores one chroma pair per 2x2 block, so both sizes must be even. The OR has its low bit
  // set if either is odd: 1920x1081 is refused.
  if (format == kD3DFmtNV12 && ((width | height) & 1)) return D3DERR_INVALIDCALL;
  if (sharedHandle && !state_->ex)
    return refuse(D3DERR_INVALIDCALL, "D3D9", "CreateOffscreenPlainSurface", "d3d9-share-needs-ex",
                  "pSharedHandle given on a device that is not an IDirect3DDevice9Ex");
  if (sharedHandle && (*sharedHandle || pool != D3DPOOL_DEFAULT)) return D3DERR_INVALIDCALL;
  // Usage 0 means the surface can be locked by the CPU but is refused as a StretchRect
  // destination, which needs D3DUSAGE_RENDERTARGET.
  D3DSURFACE_DESC desc{format, D3DRTYPE_SURFACE, 0, pool, D3DMULTISAMPLE_NONE, 0, width, height};
  auto storage = makeStorage9(width, height, format, state_->adapterLuid);
  if (sharedHandle) *sharedHandle = shareStorage(storage);
  // No container: the surface counts its own references, and GetContainer answers with the device.
  return giveOut<IDirect3DSurface9>(new Surface9(state_, std::move(storage), desc, nullptr), out);
}

HRESULT Device9::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                             const RECT* destRect, D3DTEXTUREFILTERTYPE filter) {
  if (HRESULT hr = injected("IDirect3DDevice9::StretchRect"); FAILED(hr)) return hr;
  // A null pointer or an object of another implementation gives null here and is refused below.
  auto* src = dynamic_cast<Surface9*>(source);
  auto* dst = dynamic_cast<Surface9*>(dest);
  if (!src || !dst || src == dst) return D3DERR_INVALIDCALL;
  // Each device creates one state and its children share it, so comparing the state pointers tells
  // whether a surface belongs to this device.
  if (src->state() != state_ || dst->state() != state_)
    return refuse(D3DERR_INVALIDCALL, "D3D9", "StretchRect", "cross-device-use", "a surface of another device");
  if (src->locked || dst->locked || src->desc().Pool != D3DPOOL_DEFAULT || dst->desc().Pool != D3DPOOL_DEFAULT)
    return D3DERR_INVALIDCALL;
  // Colour conversion and stretching write render targets only; YUV sources are cut at even texels.
  if (!rgbFormat(dst->desc().Format) || !(dst->desc().Usage & D3DUSAGE_RENDERTARGET)) return D3DERR_INVALIDCALL;
  if (filter != D3DTEXF_NONE && filter != D3DTEXF_POINT && filter != D3DTEXF_LINEAR) return D3DERR_INVALIDCALL;
  const D3DSURFACE_DESC& sd = src->desc();
  const D3DSURFACE_DESC& dd = dst->desc();
  const RECT sr = sourceRect ? *sourceRect : RECT{0, 0, LONG(sd.Width), LONG(sd.Height)};
  const RECT dr = destRect ? *destRect : RECT{0, 0, LONG(dd.Width), LONG(dd.Height)};
  if (!validRect(sr, sd) || !validRect(dr, dd)) return D3DERR_INVALIDCALL;
  // The OR of the four edges is odd if any one of them is, so a source of 0, 0, 1919, 1080 is
  // refused. An odd edge would cut through a chroma pair.
  if (sd.Format == kD3DFmtNV12 && ((sr.left | sr.top | sr.right | sr.bottom) & 1)) return D3DERR_INVALIDCALL;

  // Nearest texel for every filter: the copies here are 1:1 or close to it.
  std::shared_ptr<const TextureStorage> from = sourceForCopy(src->storage(), &state_->gpu);
  std::shared_ptr<TextureStorage> to = dst->storage();
  const bool opaque = dd.Format == D3DFMT_X8R8G8B8;
  // The pixels are written when the timeline runs the job, not before this call returns. The job
  // holds both storages by shared pointer and the rectangles by value, so the caller may release
  // the surfaces meanwhile. The last argument names the storage written, the kind of pending write
  // a LockRect has to wait for.
  state_->gpu.submit(
      [from, to, sr, dr, opaque] {
        const TextureStorage& s = *from;
        TextureStorage& d = *to;
        const LONG sw = sr.right - sr.left, sh = sr.bottom - sr.top, dw = dr.right - dr.left, dh = dr.bottom - dr.top;
        for (LONG y = 0; y < dh; ++y) {
          // Integer division rounds down to the nearest earlier texel. Halving 1080 rows to 540
          // reads row 2 for y = 1; doubling 2 rows to 4 reads rows 0, 0, 1, 1. As y < dh, the
          // result stays inside the source rectangle.
          const UINT sy = UINT(sr.top + (y * sh) / dh);
          uint8_t* row = d.bytes.data() + size_t(dr.top + y) * d.rowPitch;
          for (LONG x = 0; x < dw; ++x) {
            const UINT sx = UINT(sr.left + (x * sw) / dw);
            uint8_t* px = row + size_t(dr.left + x) * 4;
            readBgra(s, sx, sy, px);
            // The X byte of the source may hold anything, so it is set to opaque for a destination
            // without alpha.
            if (opaque) px[3] = 0xff;
          }
        }
      },
      {to});
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The record holds the resolved rectangles, with a flag for each that says whether the caller
  // passed one or left it null for the whole surface.
  state_->stretches.push_back({sourceRect != nullptr, sr, destRect != nullptr, dr, filter});
  trimRecords(state_->stretches, kKeptRecords);
  return D3D_OK;
}

namespace {

// Runs inside the GPU job that ColorFill submits, which has already checked the rectangle. A
// D3DCOLOR packs alpha in the top byte and blue in the lowest: 0xff102030 gives a = 0xff, rr =
// 0x10, g = 0x20, b = 0x30.
void fill(TextureStorage& m, const D3DSURFACE_DESC& sd, const RECT& r, D3DCOLOR color) {
  const uint8_t b = color & 0xff, g = (color >> 8) & 0xff, rr = (color >> 16) & 0xff, a = color >> 24;
  if (sd.Format == kD3DFmtNV12) {
    uint8_t y, u, v;
    rgbToYuv(rr, g, b, &y, &u, &v);
    uint8_t* chroma = m.bytes.data() + size_t(m.rowPitch) * sd.Height;
    for (LONG yy = r.top; yy < r.bottom; ++yy) {
      std::memset(m.bytes.data() + size_t(yy) * m.rowPitch + r.left, y, size_t(r.right - r.left));
      // Two luma rows share one chroma row, so it is written on the even one. Because ColorFill
      // demands even edges, `xx` is also the byte offset of U: filling columns 0 to 3 of rows 2
      // and 3 writes U, V, U, V at the start of chroma row 1.
      if (yy % 2 == 0) {
        for (LONG xx = r.left; xx < r.right; xx += 2) {
          chroma[size_t(yy / 2) * m.rowPitch + xx] = u;
          chroma[size_t(yy / 2) * m.rowPitch + xx + 1] = v;
        }
      }
    }
    return;
  }
  for (LONG yy = r.top; yy < r.bottom; ++yy) {
    for (LONG xx = r.left; xx < r.right; ++xx) {
      uint8_t* px = m.bytes.data() + size_t(yy) * m.rowPitch + size_t(xx) * 4;
      px[0] = b, px[1] = g, px[2] = rr, px[3] = sd.Format == D3DFMT_X8R8G8B8 ? 0xff : a;
    }
  }
}

}  // namespace

HRESULT Device9::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
  if (HRESULT hr = injected("IDirect3DDevice9::ColorFill"); FAILED(hr)) return hr;
  auto* s = dynamic_cast<Surface9*>(surface);
  // Unlike a StretchRect destination, the surface need not be a render target: a default-pool
  // offscreen surface, NV12 included, can be filled too.
  if (!s || s->state() != state_ || s->locked || s->desc().Pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
  const D3DSURFACE_DESC& sd = s->desc();
  const RECT r = rect ? *rect : RECT{0, 0, LONG(sd.Width), LONG(sd.Height)};
  if (!validRect(r, sd)) return D3DERR_INVALIDCALL;
  if (sd.Format == kD3DFmtNV12 && ((r.left | r.top | r.right | r.bottom) & 1)) return D3DERR_INVALIDCALL;
  std::shared_ptr<TextureStorage> target = s->storage();
  // Everything is captured by value and the storage by shared pointer, so the job does not depend
  // on the surface object still existing when it runs.
  state_->gpu.submit([target, sd, r, color] { fill(*target, sd, r, color); }, {target});
  return D3D_OK;
}

HRESULT Device9::CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9** query) {
  if (HRESULT hr = injected("IDirect3DDevice9::CreateQuery"); FAILED(hr)) return hr;
  // Checked before the null test below, so a caller that only probes for support gets the right
  // answer for other types.
  if (type != D3DQUERYTYPE_EVENT) return D3DERR_NOTAVAILABLE;
  if (!query) return D3D_OK;  // asks only whether the type is supported
  return giveOut<IDirect3DQuery9>(new Query9(state_, type), query);
}

// --- the Direct3D 9 object ---

namespace {

// The object of Direct3DCreate9 (`ex` false) or Direct3DCreate9Ex: only the latter answers as
// IDirect3D9Ex, whose CreateDeviceEx makes the devices that share.
class Direct3D9 final : public IDirect3D9Ex, public RefCounted {
 public:
  // The adapter list is taken when the object is made, as the runtime enumerates it then.
  explicit Direct3D9(bool ex) : ex_(ex), adapterLuid_(defaultAdapterDesc().luid) {}
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    // As with the device, an object made by Direct3DCreate9 does not list the Ex interface, though
    // the class implements it.
    if (ex_ && riid == __uuidof(IDirect3D9Ex))
      return answerQuery<IDirect3D9Ex>(this, riid, object, {__uuidof(IDirect3D9Ex)});
    return answerQuery<IDirect3D9>(this, riid, object, {__uuidof(IDirect3D9)});
  }
  UINT STDMETHODCALLTYPE GetAdapterCount() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                                         D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) override {
    if (!device) return D3DERR_INVALIDCALL;
    *device = nullptr;
    if (HRESULT hr = injected("IDirect3D9::CreateDevice"); FAILED(hr)) return hr;
    // Also establishes that `parameters` is not null, which CreateDeviceEx relies on when it reads
    // `Windowed` after the same call.
    if (HRESULT hr = checkDevice(adapter, type, parameters); FAILED(hr)) return hr;
    *device = new Device9(false, this, adapterLuid_, {adapter, type, window, flags});
    return D3D_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                                           D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                                           IDirect3DDevice9Ex** device) override {
    if (!device) return D3DERR_INVALIDCALL;
    *device = nullptr;
    if (HRESULT hr = injected("IDirect3D9Ex::CreateDeviceEx"); FAILED(hr)) return hr;
    if (HRESULT hr = checkDevice(adapter, type, parameters); FAILED(hr)) return hr;
    // A windowed device takes no full-screen mode.
    if (parameters->Windowed && fullscreenMode) return D3DERR_INVALIDCALL;
    *device = new Device9(true, this, adapterLuid_, {adapter, type, window, flags});
    return D3D_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAdapterLUID(UINT adapter, LUID* luid) override {
    if (adapter != D3DADAPTER_DEFAULT || !luid) return D3DERR_INVALIDCALL;
    *luid = adapterLuid_;
    return D3D_OK;
  }

 private:
  // Shared by both create methods, so they agree on what is refused: another adapter or missing
  // parameters are an invalid call, while a device type other than HAL is merely not available.
  static HRESULT checkDevice(UINT adapter, D3DDEVTYPE type, const D3DPRESENT_PARAMETERS* parameters) {
    if (adapter != D3DADAPTER_DEFAULT || !parameters) return D3DERR_INVALIDCALL;
    if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    return D3D_OK;
  }
  const bool ex_;
  const LUID adapterLuid_;  // of the one adapter, D3DADAPTER_DEFAULT
};

}  // namespace

}  // namespace winsim_impl

extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
  // This entry point has no error code to return, so a wrong SDK version and an injected failure
  // both show up as a null pointer.
  if (sdkVersion != D3D_SDK_VERSION || FAILED(winsim_impl::injected("Direct3DCreate9"))) return nullptr;
  return new winsim_impl::Direct3D9(false);
}

extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
  if (!d3d) return D3DERR_INVALIDCALL;
  *d3d = nullptr;
  if (HRESULT hr = winsim_impl::injected("Direct3DCreate9Ex"); FAILED(hr)) return hr;
  // Tested ahead of the capability check, so a wrong version reports D3DERR_INVALIDCALL even on a
  // system without Direct3D 9Ex.
  if (sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
  // A system without the Direct3D 9Ex runtime (or its driver) has no such object.
  if (!winsim_impl::d3d9ExCapable()) return D3DERR_NOTAVAILABLE;
  *d3d = new winsim_impl::Direct3D9(true);
  return D3D_OK;
}
