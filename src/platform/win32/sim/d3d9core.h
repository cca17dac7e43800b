#pragma once
// Internals of the Direct3D 9 simulation, shared by its file and the test seam.
#include <d3d9.h>

#include "simcore.h"
#include "../records/simrecords.h"

namespace winsim_impl {

class Device9;

// What a device and its objects share; outlives the device's COM object while a child refers to it.
struct Device9State {
  std::mutex mutex;  // guards: the records and the query hold below (tests read them on other threads)
  Device9* com = nullptr;
  bool ex = false;     // made by IDirect3D9Ex::CreateDeviceEx: may create and open shared resources
  LUID adapterLuid{};  // of the adapter the device was made on (shared memory stays on it)
  std::vector<winsim::D3D9TextureRecord> createdTextures;
  std::vector<winsim::StretchRecord> stretches;
  int holdPolls = 0;  // "not done" answers each newly issued event query gives first (< 0: always)
  int polls = 0;      // GetData calls on the device's queries
  GpuTimeline gpu;    // the device's GPU: its StretchRect and ColorFill and the decoder's writes run there
  std::atomic<uint64_t> cpuPictureBytes{0};  // locked by the CPU on the device's surfaces
};

class Child9 : public RefCounted {
 public:
  explicit Child9(std::shared_ptr<Device9State> state) : state_(std::move(state)) {}
  HRESULT device(IDirect3DDevice9** out);
  const std::shared_ptr<Device9State>& state() const { return state_; }

 protected:
  std::shared_ptr<Device9State> state_;
};

class Texture9;

// A surface: a texture's level (its references are the texture's) or a plain offscreen surface.
class Surface9 final : public IDirect3DSurface9, public Child9 {
 public:
  Surface9(std::shared_ptr<Device9State> state, std::shared_ptr<TextureStorage> storage, const D3DSURFACE_DESC& desc,
           Texture9* container);
  ~Surface9() override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** out) override { return device(out); }
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return D3DRTYPE_SURFACE; }
  HRESULT STDMETHODCALLTYPE GetContainer(REFIID riid, void** container) override;
  HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE UnlockRect() override;

  const std::shared_ptr<TextureStorage>& storage() const { return storage_; }
  const D3DSURFACE_DESC& desc() const { return desc_; }
  bool locked = false;

 private:
  std::shared_ptr<TextureStorage> storage_;
  D3DSURFACE_DESC desc_;
  Texture9* container_;  // not counted: a level lives exactly as long as its texture
};

class Texture9 final : public IDirect3DTexture9, public Child9 {
 public:
  Texture9(std::shared_ptr<Device9State> state, std::shared_ptr<TextureStorage> storage, const D3DSURFACE_DESC& desc);
  ~Texture9() override;
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** out) override { return device(out); }
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return D3DRTYPE_TEXTURE; }
  DWORD STDMETHODCALLTYPE GetLevelCount() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) override;

 private:
  Surface9* level0_;  // owned
};

class Query9 final : public IDirect3DQuery9, public Child9 {
 public:
  Query9(std::shared_ptr<Device9State> state, D3DQUERYTYPE type) : Child9(std::move(state)), type_(type) {}
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answerQuery<IDirect3DQuery9>(this, riid, object, {__uuidof(IDirect3DQuery9)});
  }
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** out) override { return device(out); }
  D3DQUERYTYPE STDMETHODCALLTYPE GetType() override { return type_; }
  DWORD STDMETHODCALLTYPE GetDataSize() override { return sizeof(BOOL); }
  HRESULT STDMETHODCALLTYPE Issue(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetData(void* data, DWORD size, DWORD flags) override;

 private:
  D3DQUERYTYPE type_;
  bool issued_ = false;
  uint64_t gpuMark_ = 0;  // the device's last GPU work at Issue: done once that ran
  int notDone_ = 0;  // "not done" answers still due (< 0: always)
};

class Device9 final : public IDirect3DDevice9Ex, public RefCounted {
 public:
  // `ex`: a Direct3D 9Ex device (IDirect3D9Ex::CreateDeviceEx), the only kind that shares. The
  // device keeps its creator (GetDirect3D) and is on the creator's adapter.
  Device9(bool ex, IDirect3D9* creator, LUID adapterLuid, const D3DDEVICE_CREATION_PARAMETERS& parameters);
  ~Device9() override;
  WINSIM_REFCOUNT
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override { return D3D_OK; }
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                                          D3DPOOL pool, IDirect3DTexture9** texture, HANDLE* sharedHandle) override;
  HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                                        const RECT* destRect, D3DTEXTUREFILTERTYPE filter) override;
  HRESULT STDMETHODCALLTYPE ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) override;
  HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                        IDirect3DSurface9** surface, HANDLE* sharedHandle) override;
  HRESULT STDMETHODCALLTYPE CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9** query) override;
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** d3d) override;
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) override;
  // IDirect3DDevice9Ex (answered by QueryInterface only on an Ex device)
  HRESULT STDMETHODCALLTYPE CheckDeviceState(HWND) override { return D3D_OK; }

  const std::shared_ptr<Device9State>& state() const { return state_; }

 private:
  std::shared_ptr<Device9State> state_;
  IDirect3D9* creator_;  // one reference, released with the device
  D3DDEVICE_CREATION_PARAMETERS parameters_;
};

// Memory of a surface of that format and size, rows padded as the driver pads them.
std::shared_ptr<TextureStorage> makeStorage9(UINT width, UINT height, D3DFORMAT format, LUID adapterLuid);
DXGI_FORMAT dxgiFormatOf(D3DFORMAT format);

}  // namespace winsim_impl
