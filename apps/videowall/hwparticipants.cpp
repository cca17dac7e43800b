/*
 * Simulates hardware-decoded participants: each stream fills a small pool of NV12 surfaces with
 * test pictures on its own Direct3D device and hands them out in turn. Opening a stream also reads
 * each picture back into CPU memory and then picks the road its frames take to the renderer. On a
 * GPU road a frame carries the shared surface interop, whose resources are wrapped to count map
 * failures in the participant's TileRoad. next() watches for such a failure and then moves the
 * stream to the read-back pictures. The TileRoad is shared by the stream, the wrappers and the
 * caller, so it carries the road, the counts and the injected failure switch.
 */
#include "hwparticipants.h"

#include "gpufigures.h"

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txd3d11videobuffer.h>
#include <ostrel/txsurfaceinterop.h>
#include <ostrel/txvideoimagebuffer.h>

using Microsoft::WRL::ComPtr;

namespace {

// The SDK names no NV12 format; it is the FOURCC.
constexpr D3DFORMAT kD3DFmtNV12 = D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2'));

// Pictures in a decoder's pool; the moving square takes one place per picture.
constexpr int kPoolSize = 4;

// Turned by the camera's mount, as the software participants are (see mediaengine.cpp).
std::shared_ptr<TxSoftwareVideoBuffer> poolPicture(const StreamInfo& info, const PmrVideoFrameContext& context,
                                                   int index) {
  // The four pictures get frame indexes 0, 24, 48 and 72, so the pattern moves visibly from one to
  // the next. The buffer may be null, and both open() methods check for that.
  ostrel::TestPattern p;
  p.uid = info.uid;
  p.mount = ostrel::cameraMountOf(context);
  p.frameIndex = static_cast<uint32_t>(index * 24);
  return ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, info.width, info.height, p);
}

// --- Interop resources that count what happens to their maps and can be made to fail --------------
// They wrap the resource the library's builder made, so every road is counted the same way.

// After a map through a wrapper: counts a failure and reports it to the engine unless the stream is
// closing (an injected failure counts as the resource's own).
template <typename Resource>
bool afterMap(bool ok, Resource& wrapper, const Resource& inner, TileRoad& road) {
  // The failure is counted even while closing; only the report to the engine is held back then.
  // The flag goes on the wrapper because the wrapper is the object the engine was given. A failure
  // that the inner resource did not flag itself, and that was not injected, is counted but not
  // reported.
  if (ok) return true;
  road.mapFailures.fetch_add(1);
  if (!wrapper.is_starting_close() && (road.failMaps.load() || inner.surface_map_failed()))
    wrapper.set_surface_map_failed();
  return false;
}

// Stands in for the builder's resource and owns it. Calls are forwarded, and map() adds the
// injected failure and the count. State the engine keeps on the base class exists twice, once here
// and once in the inner resource, so it has to be carried across by hand.
class CountingD3D11Resource : public d3d11::InteropResource {
 public:
  CountingD3D11Resource(std::unique_ptr<d3d11::InteropResource> inner, std::shared_ptr<TileRoad> road)
      : inner_(std::move(inner)), road_(std::move(road)) {}

  int textureFormat(DXGI_FORMAT surfaceFormat) const override { return inner_->textureFormat(surfaceFormat); }
  bool map(ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w, int h, int plane) override {
    bool ok = false;
    // With failMaps set the inner resource is never touched, so ok stays false and the map counts
    // as failed.
    if (!road_->failMaps.load()) {
      // The inner resource has its own d3ddev, so it takes the wrapper's when it has none yet.
      // Afterwards its width and height are copied back, since readers of those fields see the
      // wrapper.
      if (!inner_->d3ddev) inner_->d3ddev = d3ddev;
      ok = inner_->map(std::move(surface), subresource, texture, w, h, plane);
      width = inner_->width;
      height = inner_->height;
    }
    return afterMap<d3d11::InteropResource>(ok, *this, *inner_, *road_);
  }
  // Not subject to failMaps: a texture mapped before the switch was set can still be unmapped.
  bool unmap(GLuint texture) override { return inner_->unmap(texture); }
  // Both objects must learn of the close. afterMap() asks the wrapper, while the inner resource
  // consults its own base class.
  void set_is_starting_close() override {
    d3d11::InteropResource::set_is_starting_close();
    inner_->set_is_starting_close();
  }
  void set_is_starting_close_ui(bool closing) override {
    d3d11::InteropResource::set_is_starting_close_ui(closing);
    inner_->set_is_starting_close_ui(closing);
  }
  bool holdsGLResources() const override { return inner_->holdsGLResources(); }

 private:
  std::unique_ptr<d3d11::InteropResource> inner_;
  std::shared_ptr<TileRoad> road_;
};

// The Direct3D 9 counterpart of CountingD3D11Resource. The base class takes the device at
// construction, so map() has none to hand down.
class CountingD3D9Resource : public d3d9::InteropResource {
 public:
  CountingD3D9Resource(IDirect3DDevice9* dev, std::unique_ptr<d3d9::InteropResource> inner,
                       std::shared_ptr<TileRoad> road)
      : d3d9::InteropResource(dev), inner_(std::move(inner)), road_(std::move(road)) {}

  bool map(IDirect3DSurface9* surface, GLuint* texture, int w, int h, int plane) override {
    bool ok = false;
    if (!road_->failMaps.load()) {
      ok = inner_->map(surface, texture, w, h, plane);
      width = inner_->width;
      height = inner_->height;
    }
    return afterMap<d3d9::InteropResource>(ok, *this, *inner_, *road_);
  }
  bool unmap(GLuint texture) override { return inner_->unmap(texture); }
  void set_is_starting_close() override {
    d3d9::InteropResource::set_is_starting_close();
    inner_->set_is_starting_close();
  }
  void set_is_starting_close_ui(bool closing) override {
    d3d9::InteropResource::set_is_starting_close_ui(closing);
    inner_->set_is_starting_close_ui(closing);
  }
  bool holdsGLResources() const override { return inner_->holdsGLResources(); }

 private:
  std::unique_ptr<d3d9::InteropResource> inner_;
  std::shared_ptr<TileRoad> road_;
};

// Direct3D 11 resources of further GL contexts come from the builder the surface interop was made
// with; this one wraps them too. Builders live for the process, as the engine expects.
class CountingD3D11Builder : public TxSurfaceInterop::D3D11SurfaceInterOpBuilder {
 public:
  CountingD3D11Builder(TxSurfaceInterop::D3D11SurfaceInterOpBuilder* inner, std::shared_ptr<TileRoad> road)
      : inner_(inner), road_(std::move(road)) {}
  // The caller owns the returned pointer. A type the inner builder cannot make gives null, not a
  // wrapper around nothing.
  d3d11::InteropResource* create(d3d11::InteropType type) override {
    std::unique_ptr<d3d11::InteropResource> made(inner_->create(type));
    return made ? new CountingD3D11Resource(std::move(made), road_) : nullptr;
  }

 private:
  TxSurfaceInterop::D3D11SurfaceInterOpBuilder* const inner_;
  const std::shared_ptr<TileRoad> road_;
};

// Entries are only added, one for each Direct3D 11 stream that reaches the builder step. Holding
// them by unique_ptr keeps a builder's address valid when the vector grows, which matters because
// the address is handed out.
std::vector<std::unique_ptr<CountingD3D11Builder>>& builders() {
  static std::vector<std::unique_ptr<CountingD3D11Builder>> all;  // GUI thread, at set-up
  return all;
}

// --- The streams ------------------------------------------------------------------------------------

class HardwareStream : public Stream {
 public:
  HardwareStream(StreamInfo info, std::shared_ptr<TileRoad> road) : Stream(std::move(info)), road_(std::move(road)) {}

  std::shared_ptr<TxVideoImageBuffer> next(double* periodMs) override {
    *periodMs = 1000.0 / info_.fps;
    // Counts 0, 1, 2, 3, 0 and so on. The same index picks the pool surface and its read-back
    // copy, so the pictures keep their sequence when the road changes.
    const int index = static_cast<int>(frame_++ % kPoolSize);
    // The switch is one way: once the road is CpuFallback this test no longer holds, so a stream
    // adds at most one to fallbacks. The road is read again below, so the call that notices the
    // failure already returns a CPU picture.
    if (road_->road.load() != Road::CpuFallback && road_->road.load() != Road::NativeReadback && mapFailed()) {
      road_->road = Road::CpuFallback;
      road_->fallbacks.fetch_add(1);
    }
    const Road r = road_->road.load();
    if (r == Road::CpuFallback || r == Road::NativeReadback) return readBack_[static_cast<size_t>(index)];
    return hardwareFrame(index);
  }

 protected:
  virtual bool mapFailed() const = 0;
  virtual std::shared_ptr<TxVideoImageBuffer> hardwareFrame(int index) = 0;

  // The CPU road from the start, and why.
  void useCpu(Road road, const QString& why) {
    // Leaves fallbacks alone, so that count covers only streams that began on a GPU road and lost
    // it while running.
    road_->road = road;
    road_->why = why;
  }

  std::shared_ptr<TileRoad> road_;
  // The pool's pictures read back into CPU planes, for the native item and the fall-back.
  std::vector<std::shared_ptr<TxVideoImageBuffer>> readBack_;

 private:
  uint64_t frame_ = 0;  // delivery thread
};

class D3D11Stream : public HardwareStream {
 public:
  D3D11Stream(StreamInfo info, std::shared_ptr<TileRoad> road) : HardwareStream(std::move(info), std::move(road)) {}

  // Returns false only when the device or the pool cannot be made, written or read back. Lacking
  // an interop resource is no error: the stream then plays from readBack_ and the road records
  // why.
  bool open(const HwRoadChoice& choice, QString* error) {
    const UINT w = static_cast<UINT>(info_.width), h = static_cast<UINT>(info_.height);
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                 device_.GetAddressOf(), nullptr, context_.GetAddressOf()))) {
      *error = "cannot create a Direct3D 11 device";
      return false;
    }
    // One texture array with a slice per picture, the layout a hardware decoder writes into.
    // Default-usage memory like this cannot be mapped by the CPU, so pictures go in through the
    // staging texture described next.
    const D3D11_TEXTURE2D_DESC poolDesc = {w, h, 1, kPoolSize, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                           D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const D3D11_TEXTURE2D_DESC upDesc = {w, h, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_STAGING, 0,
                                         D3D11_CPU_ACCESS_WRITE, 0};
    ComPtr<ID3D11Texture2D> upload;
    if (FAILED(device_->CreateTexture2D(&poolDesc, nullptr, pool_.GetAddressOf())) ||
        FAILED(device_->CreateTexture2D(&upDesc, nullptr, upload.GetAddressOf()))) {
      *error = QString("cannot create the %1x%2 NV12 decoder pool").arg(w).arg(h);
      return false;
    }
    // What the decoder would write: each picture of the pool.
    for (int i = 0; i < kPoolSize; ++i) {
      const auto picture = poolPicture(info_, *context(), i);
      D3D11_MAPPED_SUBRESOURCE m;
      if (!picture || FAILED(context_->Map(upload.Get(), 0, D3D11_MAP_WRITE, 0, &m))) {
        *error = "cannot write the decoder pool";
        return false;
      }
      auto* dst = static_cast<uint8_t*>(m.pData);
      const uint8_t* y = picture->planeData(0);
      const uint8_t* uv = picture->planeData(1);
      // RowPitch may be larger than w, so rows are copied singly; the source rows are packed at w
      // bytes. The chroma plane starts after h full rows: with h = 360 and a pitch of 1024 that is
      // byte 368640. Its h / 2 rows are also w bytes wide, as each U and V pair covers two pixels.
      for (UINT row = 0; row < h; ++row) std::memcpy(dst + size_t(row) * m.RowPitch, y + size_t(row) * w, w);
      for (UINT row = 0; row < h / 2; ++row)
        std::memcpy(dst + size_t(h + row) * m.RowPitch, uv + size_t(row) * w, w);
      // The staging texture must be unmapped before the GPU may copy from it. It is then reused
      // for the next picture.
      context_->Unmap(upload.Get(), 0);
      context_->CopySubresourceRegion(pool_.Get(), UINT(i) /* one mip level: subresource = slice */, 0, 0, 0, upload.Get(), 0,
                                      nullptr);
      // Read back now, whatever road is chosen later, so a fall-back in mid-run needs nothing from
      // the device. Entry i of readBack_ must match slice i of the pool.
      auto cpu = TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, info_.width, info_.height);
      auto slice = TxD3D11VideoBuffer::create(pool_.Get(), UINT(i));
      uint8_t* planes[4] = {cpu ? cpu->planeData(0) : nullptr, cpu ? cpu->planeData(1) : nullptr, nullptr, nullptr};
      int strides[4] = {info_.width, info_.width, 0, 0};
      if (!cpu || !slice || !slice->copyToPlanes(planes, strides)) {
        *error = "cannot read the decoder pool back";
        return false;
      }
      readBack_.push_back(cpu);
    }
    // Not a reference: the road outlives the stream, the figures are read while it lives.
    road_->cpuPictureBytes = [device = device_.Get()] { return cpuPictureBytesOf(device); };
    if (choice.nativeItem) {
      useCpu(Road::NativeReadback, "the native item's renderer takes CPU planes");
      return true;
    }
    auto* installed = TxSurfaceInterop::d3d11Creator();
    if (!installed) {
      useCpu(Road::CpuFallback, "no Direct3D 11 builder is installed (desktop OpenGL forced)");
      return true;
    }
    // The wrapping builder, not the installed one, makes the first resource and also builds the
    // interop, so resources it creates later are counted too.
    builders().push_back(std::make_unique<CountingD3D11Builder>(installed, road_));
    CountingD3D11Builder* builder = builders().back().get();
    const d3d11::InteropType type = choice.gles ? d3d11::InteropEGL : d3d11::InteropGL;
    std::shared_ptr<d3d11::InteropResource> first(builder->create(type));
    if (first) interop_.reset(builder->build(first));
    if (!interop_) {
      useCpu(Road::CpuFallback, "the builder made no interop resource");
      return true;
    }
    // glesRenderMode matters only under GLES: with it the road is Stream, without it Pbuffer, and
    // desktop OpenGL gives Wgl either way.
    road_->road = !choice.gles ? Road::Wgl : choice.glesRenderMode ? Road::Stream : Road::Pbuffer;
    return true;
  }

 protected:
  bool mapFailed() const override { return interop_ && interop_->mapFailed(); }

  // interop_ is used unchecked because open() sets a GPU road only after the interop exists, and
  // next() comes here only on such a road.
  std::shared_ptr<TxVideoImageBuffer> hardwareFrame(int index) override {
    interop_->setSurface(pool_, index, info_.width, info_.height);
    TxHardwareVideoImageBuffer::Desc d;
    d.width = info_.width;
    d.height = info_.height;
    d.hwFormat = TX_PIX_FMT_D3D11;
    // What the renderer samples: NV12 planes, or one texture holding the frame as colour.
    d.swFormat = interop_->textureFormat(DXGI_FORMAT_NV12) == d3d11::kTextureFormatRGB32 ? TX_PIX_FMT_BGRA
                                                                                        : TX_PIX_FMT_NV12;
    d.surfaceInterop = interop_;
    return std::make_shared<TxHardwareVideoImageBuffer>(std::move(d));
  }

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> pool_;
  std::shared_ptr<d3d11::SurfaceInterop> interop_;
};

class D3D9Stream : public HardwareStream {
 public:
  D3D9Stream(StreamInfo info, std::shared_ptr<TileRoad> road) : HardwareStream(std::move(info), std::move(road)) {}
  // Members are destroyed after this body, so the interop and the surfaces are dropped by hand
  // first, while the device they belong to is still held. The null checks cover an open() that
  // failed part way.
  ~D3D9Stream() override {
    interop_.reset();
    pool_.clear();
    if (device_) device_->Release();
    if (d3d_) d3d_->Release();
  }

  bool open(const HwRoadChoice& choice, QString* error) {
    const int w = info_.width, h = info_.height;
    D3DPRESENT_PARAMETERS params{};
    // Nothing is presented on this device, so the smallest windowed back buffer is enough.
    params.BackBufferWidth = 1;
    params.BackBufferHeight = 1;
    params.Windowed = TRUE;
    // A Direct3D 9Ex device: only it may share its surfaces with the interop resources.
    IDirect3DDevice9Ex* ex = nullptr;
    if (FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d_)) ||
        FAILED(d3d_->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, 0, &params, nullptr, &ex))) {
      *error = "cannot create a Direct3D 9Ex device";
      return false;
    }
    // The reference from CreateDeviceEx passes to device_, and the destructor releases it. Storing
    // it before the pool is built means a later failure in open() releases it as well.
    device_ = ex;
    for (int i = 0; i < kPoolSize; ++i) {
      ComPtr<IDirect3DSurface9> s;
      const auto picture = poolPicture(info_, *context(), i);
      D3DLOCKED_RECT locked{};
      if (!picture ||
          FAILED(device_->CreateOffscreenPlainSurface(UINT(w), UINT(h), kD3DFmtNV12, D3DPOOL_DEFAULT, s.GetAddressOf(),
                                                      nullptr)) ||
          FAILED(s->LockRect(&locked, nullptr, 0))) {
        *error = QString("cannot create the %1x%2 NV12 decoder surfaces").arg(w).arg(h);
        return false;
      }
      // Same layout as in the Direct3D 11 pool: Pitch separates the rows, and chroma follows after
      // h of them.
      auto* dst = static_cast<uint8_t*>(locked.pBits);
      for (int row = 0; row < h; ++row)
        std::memcpy(dst + size_t(row) * locked.Pitch, picture->planeData(0) + size_t(row) * w, size_t(w));
      for (int row = 0; row < h / 2; ++row)
        std::memcpy(dst + size_t(h + row) * locked.Pitch, picture->planeData(1) + size_t(row) * w, size_t(w));
      s->UnlockRect();
      // Read back the way a CPU copy of a DXVA2 surface is made.
      auto cpu = TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, w, h);
      if (!cpu || FAILED(s->LockRect(&locked, nullptr, 0))) {
        *error = "cannot read the decoder surfaces back";
        return false;
      }
      const auto* src = static_cast<const uint8_t*>(locked.pBits);
      for (int row = 0; row < h; ++row)
        std::memcpy(cpu->planeData(0) + size_t(row) * w, src + size_t(row) * locked.Pitch, size_t(w));
      for (int row = 0; row < h / 2; ++row)
        std::memcpy(cpu->planeData(1) + size_t(row) * w, src + size_t(h + row) * locked.Pitch, size_t(w));
      s->UnlockRect();
      // Both vectors grow together, so one index names a surface and its copy.
      readBack_.push_back(cpu);
      pool_.push_back(s);
    }
    road_->cpuPictureBytes = [device = device_] { return cpuPictureBytesOf(device); };
    if (choice.nativeItem) {
      useCpu(Road::NativeReadback, "the native item's renderer takes CPU planes");
      return true;
    }
    auto* builder = TxSurfaceInterop::d3d9Creator();
    const d3d9::InteropType type = choice.gles ? d3d9::InteropEGL : d3d9::InteropGL;
    // Here the resource itself is wrapped and the installed builder is used directly. A missing
    // builder and a failed create() both leave made null, which ends in the CPU road below.
    std::unique_ptr<d3d9::InteropResource> made(builder ? builder->create(device_, type) : nullptr);
    if (made) {
      std::shared_ptr<d3d9::InteropResource> counted =
          std::make_shared<CountingD3D9Resource>(device_, std::move(made), road_);
      interop_.reset(builder->build(counted));
    }
    if (!interop_) {
      useCpu(Road::CpuFallback, "no Direct3D 9 interop resource could be made");
      return true;
    }
    road_->road = choice.gles ? Road::D3D9Egl : Road::D3D9Wgl;
    return true;
  }

 protected:
  // Null on the CPU roads, hence the check.
  bool mapFailed() const override { return interop_ && interop_->mapFailed(); }

  std::shared_ptr<TxVideoImageBuffer> hardwareFrame(int index) override {
    interop_->setSurface(pool_[static_cast<size_t>(index)].Get(), info_.width, info_.height);
    TxHardwareVideoImageBuffer::Desc d;
    d.width = info_.width;
    d.height = info_.height;
    d.hwFormat = TX_PIX_FMT_DXVA2_VLD;
    // Both Direct3D 9 roads copy the surface into an RGB texture first.
    d.swFormat = TX_PIX_FMT_BGRA;
    d.surfaceInterop = interop_;
    return std::make_shared<TxHardwareVideoImageBuffer>(std::move(d));
  }

 private:
  IDirect3D9Ex* d3d_ = nullptr;         // one reference
  IDirect3DDevice9* device_ = nullptr;  // one reference
  std::vector<ComPtr<IDirect3DSurface9>> pool_;
  std::shared_ptr<d3d9::SurfaceInterop> interop_;
};

}  // namespace

// The switch has no default label, so compilers that check enum switches can warn when a Road is
// added without a name. The question mark is for values outside the enum.
const char* roadName(Road road) {
  switch (road) {
    case Road::Software: return "software";
    case Road::Pbuffer: return "pbuffer";
    case Road::Stream: return "stream";
    case Road::Wgl: return "wgl";
    case Road::D3D9Egl: return "d3d9-egl";
    case Road::D3D9Wgl: return "d3d9-wgl";
    case Road::CpuFallback: return "cpu fall-back";
    case Road::NativeReadback: return "native readback";
  }
  return "?";
}

// Returns null with *error set by open() when the Direct3D side cannot be set up; the partly
// opened stream is destroyed on the way out. The caller's info stays as it was, because format and
// size are changed on a copy.
std::unique_ptr<Stream> makeHardwareStream(const StreamInfo& info, bool d3d9, const HwRoadChoice& choice,
                                           std::shared_ptr<TileRoad> road, QString* error) {
  StreamInfo nv12 = info;
  nv12.format = TX_PIX_FMT_NV12;
  // Both planes of NV12 surfaces have even sizes.
  nv12.width &= ~1;
  // Clearing the lowest bit rounds down, so 641x361 becomes 640x360. The copy loops rely on this:
  // h / 2 chroma rows then cover the whole picture.
  nv12.height &= ~1;
  // Has to come before road is moved into the stream below.
  road->decoder = d3d9 ? "d3d9" : "d3d11";
  if (d3d9) {
    auto s = std::make_unique<D3D9Stream>(nv12, std::move(road));
    if (!s->open(choice, error)) return nullptr;
    return s;
  }
  auto s = std::make_unique<D3D11Stream>(nv12, std::move(road));
  if (!s->open(choice, error)) return nullptr;
  return s;
}
