// The rules of the real Windows graphics platform that the simulation holds: one row per rule, each
// citing the documented contract it follows. A row provokes the forbidden call and checks that the
// simulation answers as the real runtime does and records the violation in the debug layer's form.
// Rows are grouped by the runtime that checks them.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <d3d11_1.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"
#include "d3d9testdevice.h"

// The rows of WGL and of the ANGLE-like EGL need GL contexts, and the stand-in as the process's
// EGL: they are built into the suite's ANGLE twin only.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/wglext.h>
#ifdef OVK_RULES_ON_ANGLE
#include <QOffscreenSurface>
#include <QOpenGLExtraFunctions>
#include <dxgi.h>

#include "glpixels.h"
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <winsim_egl.h>
#endif

using Microsoft::WRL::ComPtr;

namespace {

// A row travels from rules() to the parameterised test at the end, which calls provoke and then
// searches the recorded violations. The rule selects which violations to look at, message has to
// occur inside their text, and contract is shown beside a failure. provoke reports just the answer
// the caller got, so a row passes when both the answer and the record are right. The texts are
// held as bare pointers and must outlive the row, which string literals do.
struct PlatformRule {
  // Must equal the id in the simulation's record, and is also expected in the recorded text in the
  // form [rule id]. Two runtimes may share an id, as Direct3D 11 and Direct3D 9 do for
  // cross-device-use.
  const char* rule;      // the id the violation carries
  const char* contract;  // where the platform documents the rule
  // Searched for as a substring, so it may stop early, as the shared NV12 row does after "a shared
  // NV12 texture". Its characters up to the first space go into the test's name, so two rows with
  // the same id need different first words here.
  const char* message;   // a part of the recorded message
  // Makes the forbidden call; true when the platform's answer was the real runtime's (the HRESULT,
  // the error code, the call dropped).
  std::function<bool()> provoke;
};

// GoogleTest prints a parameter through this operator, which it finds because the operator sits in
// the row's own namespace. Without it a failing row would be shown as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const PlatformRule& r) { return os << r.rule; }

// --- Direct3D 11 ---

bool srvOfTextureWithoutShaderBind() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // The texture itself is valid, as a decoder pool would make it: 64 x 64, one mip level, one
  // slice. It lacks D3D11_BIND_SHADER_RESOURCE, and that is all the view creation below can object
  // to.
  D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  // A failed preparation also gives false, so the row fails instead of passing on an error that
  // has nothing to do with its rule. The other rows that can fail while preparing follow the same
  // pattern.
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  // R8_UNORM is the format that selects the luma plane of an NV12 texture, so the view description
  // is a legal one and the refusal cannot come from a format mismatch.
  view.Format = DXGI_FORMAT_R8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> srv;
  // Both halves of the answer count: the error code, and the output pointer left null so that a
  // caller cannot go on with a view.
  return d.device->CreateShaderResourceView(texture.Get(), &view, srv.GetAddressOf()) == E_INVALIDARG && !srv;
}

// The fixed fields are one mip level, one array slice and one sample. A texture described here
// therefore has exactly one subresource, index 0, which is what makes the indices 3 and 5 used by
// later rows invalid.
D3D11_TEXTURE2D_DESC textureDesc(DXGI_FORMAT format, D3D11_USAGE usage, UINT bind, UINT cpu = 0, UINT misc = 0,
                                 UINT w = 64, UINT h = 64) {
  return D3D11_TEXTURE2D_DESC{w, h, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
}

// A failed creation is reported by the expectation but does not stop the row: the caller receives
// a null pointer and carries on. The expectation names S_OK, so use this for textures that must be
// created and call CreateTexture2D directly where a refusal is the point.
ComPtr<ID3D11Texture2D> makeTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc) {
  ComPtr<ID3D11Texture2D> t;
  EXPECT_EQ(S_OK, device->CreateTexture2D(&desc, nullptr, t.GetAddressOf()));
  return t;
}

// The plain valid texture most copy rows start from. Because two of them agree in format, usage
// and, by default, size, a row can break one condition of a copy and leave the rest legal.
ComPtr<ID3D11Texture2D> bgra(ID3D11Device* device, UINT misc = 0, UINT w = 64, UINT h = 64) {
  return makeTexture(device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, misc, w, h));
}

// The runtime drops an invalid copy without a result: the destination keeps its bytes.
bool copyDropped(ID3D11DeviceContext* context, ID3D11Texture2D* dst, ID3D11Texture2D* src, UINT srcSub,
                 const D3D11_BOX* box) {
  // CopySubresourceRegion returns void, so the refusal is read from the context's count of ignored
  // calls. The count is taken first and must rise by exactly one; the texels themselves are not
  // compared. The context passed in must be the one the copy is made on, since the count is asked
  // of that context.
  const int before = winsim::ignoredCallCount(context);
  context->CopySubresourceRegion(dst, 0, 0, 0, 0, src, srcSub, box);
  return winsim::ignoredCallCount(context) == before + 1;
}

bool sharedNV12WithoutTheOptions4Bit() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // The capability has to be switched off before the texture is created, because the creation is
  // the call under test. The description is otherwise valid: an even 64 x 64 size, a decoder bind
  // flag and the sharing flag.
  winsim::setNV12SharingSupported(d.device.Get(), false);
  const D3D11_TEXTURE2D_DESC desc =
      textureDesc(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> t;
  return d.device->CreateTexture2D(&desc, nullptr, t.GetAddressOf()) == E_INVALIDARG && !t;
}

bool oddSizedNV12Texture() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // NV12 stores one chroma sample for each 2 x 2 block of luma, so a width of 63 would need 31.5
  // chroma columns. The height stays at 64, which leaves the width as the one thing wrong.
  const D3D11_TEXTURE2D_DESC desc =
      textureDesc(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0, 63, 64);
  ComPtr<ID3D11Texture2D> t;
  return d.device->CreateTexture2D(&desc, nullptr, t.GetAddressOf()) == E_INVALIDARG && !t;
}

// Two threads in the immediate context at once, without its multithread protection: the runtime's
// state would be corrupted. Runs until the simulation sees the two overlap (or gives up).
bool contextFromTwoThreadsUnprotected() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // Atomic because this thread writes it while the other reads it in its loop; a plain bool would
  // be a data race and the loop might not see the change.
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) d.context->Flush();
  });
  // Whether two short calls overlap is up to the scheduler, so both threads keep calling Flush
  // until an overlap is counted. The five seconds bound the wait: on a machine where the overlap
  // does not happen the row fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop is entered only while the count is zero, and the result below is any count above
  // zero. The row thus depends on starting from zero; a count left by earlier work would let it
  // pass without an overlap of its own.
  while (winsim::unprotectedConcurrentContextUses() == 0 && std::chrono::steady_clock::now() < deadline)
    d.context->Flush();
  done = true;
  // The lambda refers to d and done on this stack frame, so the thread must have finished before
  // they go away. Destroying a std::thread that is still joinable would also end the process.
  other.join();
  return winsim::unprotectedConcurrentContextUses() > 0;
}

bool mapOfADefaultTexture() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // A default-usage texture lives where the CPU cannot map it. The subresource index, the map type
  // and the flags used below are all valid, which leaves the usage as the reason for the refusal.
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get());
  // Zeroed first, so the later test of pData shows that the refused Map did not hand out a
  // pointer.
  D3D11_MAPPED_SUBRESOURCE m{};
  return d.context->Map(t.Get(), 0, D3D11_MAP_READ, 0, &m) == E_INVALIDARG && !m.pData;
}

bool mapTwice() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // A staging texture with CPU read access is what D3D11_MAP_READ asks for, so the first Map
  // succeeds and the second one can be refused for being the second.
  ComPtr<ID3D11Texture2D> t =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
  D3D11_MAPPED_SUBRESOURCE m{};
  if (d.context->Map(t.Get(), 0, D3D11_MAP_READ, 0, &m) != S_OK) return false;
  const bool refused = d.context->Map(t.Get(), 0, D3D11_MAP_READ, 0, &m) == E_INVALIDARG;
  // Ends the first, successful mapping, so the texture is not released while mapped. The refused
  // second call added no mapping that would need an Unmap of its own.
  d.context->Unmap(t.Get(), 0);
  return refused;
}

bool unmapOfWhatIsNotMapped() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
  // Unmap has no result, so as with the copies the evidence is the ignored-call count rising by
  // one. The texture is mappable but was not mapped, which makes this single Unmap the violation.
  const int before = winsim::ignoredCallCount(d.context.Get());
  d.context->Unmap(t.Get(), 0);
  return winsim::ignoredCallCount(d.context.Get()) == before + 1;
}

bool copyBetweenFormats() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> src = bgra(d.device.Get());
  // Both textures are 64 x 64 and on one device. BGRA has four bytes per texel and R8 has one, so
  // they belong to different typeless groups and the copy has no meaning texel by texel.
  ComPtr<ID3D11Texture2D> dst =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE));
  return copyDropped(d.context.Get(), dst.Get(), src.Get(), 0, nullptr);
}

bool copyBoxOutsideTheSource() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // The source is half as tall as the destination. That way the box below is outside the source
  // while its 16 rows would still fit the destination, and the drop is owed to the source box
  // alone.
  ComPtr<ID3D11Texture2D> src = bgra(d.device.Get(), 0, 64, 32);
  ComPtr<ID3D11Texture2D> dst = bgra(d.device.Get(), 0, 64, 64);
  // The fields are left, top, front, right, bottom, back. Rows 32 to 47 are asked for, but a
  // source 32 high ends at row 31, so the box is well formed and lies wholly outside it.
  const D3D11_BOX below{0, 32, 0, 64, 48, 1};  // rows past the source's last
  return copyDropped(d.context.Get(), dst.Get(), src.Get(), 0, &below);
}

bool copyOfAMissingSubresource() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> src = bgra(d.device.Get());
  ComPtr<ID3D11Texture2D> dst = bgra(d.device.Get());
  // With one mip level and one slice the valid indices end at 0, so 3 names nothing. The null box
  // stands for the whole subresource and brings no error of its own.
  return copyDropped(d.context.Get(), dst.Get(), src.Get(), 3, nullptr);
}

bool mapWithUnknownFlags() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
  D3D11_MAPPED_SUBRESOURCE m{};
  // The texture, index and map type would be accepted with flags of 0, as mapTwice shows with its
  // first call. The bit given here is not D3D11_MAP_FLAG_DO_NOT_WAIT, the one flag Map knows.
  return d.context->Map(t.Get(), 0, D3D11_MAP_READ, 0x1000, &m) == E_INVALIDARG && !m.pData;
}

bool mapOfAMissingSubresource() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
  D3D11_MAPPED_SUBRESOURCE m{};
  // The texture has a single subresource, so index 5 is out of range. The recorded message quotes
  // the index, and the row in rules() expects "subresource 5"; change the two together.
  return d.context->Map(t.Get(), 5, D3D11_MAP_READ, 0, &m) == E_INVALIDARG && !m.pData;
}

bool copyWithADepthOffset() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> src = bgra(d.device.Get());
  ComPtr<ID3D11Texture2D> dst = bgra(d.device.Get());
  const int before = winsim::ignoredCallCount(d.context.Get());
  // The arguments after the destination are its subresource, then X, Y and Z, so the 1 is DstZ.
  // copyDropped passes zero for all of these, which is why this row counts the ignored call
  // itself.
  d.context->CopySubresourceRegion(dst.Get(), 0, 0, 0, 1, src.Get(), 0, nullptr);
  return winsim::ignoredCallCount(d.context.Get()) == before + 1;
}

bool copyIntoAnImmutableTexture() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // An immutable texture has to receive its content at creation, since nothing may write it
  // afterwards. 64 x 64 texels of 4 bytes make 16384 bytes.
  const std::vector<uint8_t> texels(64 * 64 * 4, 0x40);
  // The second field is the distance between rows in bytes, 64 * 4 = 256. The slice pitch has a
  // meaning for 3D textures only and stays 0. CreateTexture2D reads from texels, which must
  // therefore still be alive at that call.
  const D3D11_SUBRESOURCE_DATA init{texels.data(), 64 * 4, 0};
  const D3D11_TEXTURE2D_DESC desc =
      textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE);
  ComPtr<ID3D11Texture2D> dst;
  if (d.device->CreateTexture2D(&desc, &init, dst.GetAddressOf()) != S_OK) return false;
  ComPtr<ID3D11Texture2D> src = bgra(d.device.Get());
  return copyDropped(d.context.Get(), dst.Get(), src.Get(), 0, nullptr);
}

bool copyFromAMappedTexture() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // Staging so that it can be mapped, and BGRA so that its format matches the destination.
  // Unmapped, it would be a legal source for this copy.
  ComPtr<ID3D11Texture2D> src = makeTexture(
      d.device.Get(), textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
  ComPtr<ID3D11Texture2D> dst = bgra(d.device.Get());
  D3D11_MAPPED_SUBRESOURCE m{};
  if (d.context->Map(src.Get(), 0, D3D11_MAP_READ, 0, &m) != S_OK) return false;
  // The copy has to happen between Map and Unmap, because the open mapping is the violation. The
  // result is kept in a variable so that the Unmap still runs before returning.
  const bool dropped = copyDropped(d.context.Get(), dst.Get(), src.Get(), 0, nullptr);
  d.context->Unmap(src.Get(), 0);
  return dropped;
}

bool updateWithoutSourceData() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get());
  const int before = winsim::ignoredCallCount(d.context.Get());
  // The row pitch of 64 * 4 = 256 bytes is right for this texture and a null box means all of it,
  // so the missing data pointer is the one fault in the call.
  d.context->UpdateSubresource(t.Get(), 0, nullptr, nullptr, 64 * 4, 0);
  return winsim::ignoredCallCount(d.context.Get()) == before + 1;
}

bool copyFromAnotherDevice() {
  ovktest::D3D11TestDevice a = ovktest::makeD3D11Device();
  ovktest::D3D11TestDevice b = ovktest::makeD3D11Device();
  // The source belongs to b, while the destination and the context belong to a. Neither texture is
  // shared or opened on the other device, so a's context has no right to the source.
  ComPtr<ID3D11Texture2D> src = bgra(b.device.Get());
  ComPtr<ID3D11Texture2D> dst = bgra(a.device.Get());
  return copyDropped(a.context.Get(), dst.Get(), src.Get(), 0, nullptr);
}

bool legacyHandleOnAnotherAdapter() {
  ovktest::D3D11TestDevice maker = ovktest::makeD3D11Device();
  ovktest::D3D11TestDevice other = ovktest::makeD3D11Device();
  winsim::AdapterDesc second = winsim::defaultAdapter();
  // A copy of the default adapter with another LUID: the two adapters are alike in everything
  // else, so a refusal can rest only on the adapter's identity. The maker's device is left on the
  // adapter it was created with.
  second.luid = {0x7777, 0};
  winsim::setAdapter(other.device.Get(), second);
  ComPtr<ID3D11Texture2D> t = bgra(maker.device.Get(), D3D11_RESOURCE_MISC_SHARED);
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  // A legacy handle is read from the texture's DXGI interface. It is not an NT handle and owns no
  // reference, so it must not go to CloseHandle, and it is good only while the texture t lives.
  if (FAILED(t.As(&resource)) || FAILED(resource->GetSharedHandle(&handle))) return false;
  ComPtr<ID3D11Texture2D> opened;
  const HRESULT onOther = other.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                                           reinterpret_cast<void**>(opened.GetAddressOf()));
  // On a device of its own adapter it opens.
  ovktest::D3D11TestDevice same = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> reopened;
  // The second open is the control: the same handle is accepted by a device left on the default
  // adapter, which shows that the handle was good and the refusal came from the adapter.
  return onOther == E_INVALIDARG && !opened &&
         same.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                         reinterpret_cast<void**>(reopened.GetAddressOf())) == S_OK;
}

bool ntHandleOnAnotherAdapter() {
  ovktest::D3D11TestDevice maker = ovktest::makeD3D11Device();
  ovktest::D3D11TestDevice other = ovktest::makeD3D11Device();
  winsim::AdapterDesc second = winsim::defaultAdapter();
  second.luid = {0x7777, 0};
  winsim::setAdapter(other.device.Get(), second);
  ComPtr<ID3D11Texture2D> t =
      bgra(maker.device.Get(), D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<IDXGIResource1> resource;
  HANDLE handle = nullptr;
  if (FAILED(t.As(&resource)) ||
      FAILED(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
                                          &handle)))
    return false;
  ComPtr<ID3D11Device1> other1;
  ComPtr<ID3D11Texture2D> opened;
  // NT handles are opened through ID3D11Device1, since OpenSharedResource of the base interface
  // takes legacy handles. If the newer interface were absent, refused would be false and the row
  // would fail rather than be skipped.
  const bool refused = SUCCEEDED(other.device.As(&other1)) &&
                       other1->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D),
                                                   reinterpret_cast<void**>(opened.GetAddressOf())) == E_INVALIDARG;
  // Unlike a legacy handle, an NT handle belongs to the caller and keeps the resource alive until
  // it is closed. The open attempt must come first, which is why its outcome is stored before this
  // line.
  CloseHandle(handle);
  return refused && !opened;
}

bool openOfAnUnknownHandle() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> opened;
  // An arbitrary value that no sharing call of this row gave out. No texture is created here at
  // all, so there is nothing the handle could refer to.
  return d.device->OpenSharedResource(reinterpret_cast<HANDLE>(0x13), __uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(opened.GetAddressOf())) == E_INVALIDARG;
}

// --- DXGI ---

bool legacyHandleOfAnUnsharedTexture() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get());
  ComPtr<IDXGIResource> resource;
  // Starts as a non-null value on purpose. The final test for null then shows that the failing
  // call cleared the output itself, which a variable that began as null could not show.
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  return SUCCEEDED(t.As(&resource)) && resource->GetSharedHandle(&handle) == DXGI_ERROR_INVALID_CALL && !handle;
}

bool ntHandleWithoutAccess() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get(), D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  ComPtr<IDXGIResource1> resource;
  HANDLE handle = nullptr;
  // The texture has both flags an NT handle needs, and the call differs from the accepted one in
  // ntHandleOnAnotherAdapter by its access mask: 0 asks for neither read nor write.
  return SUCCEEDED(t.As(&resource)) && resource->CreateSharedHandle(nullptr, 0, nullptr, &handle) == E_INVALIDARG;
}

// --- Direct3D 9 ---

bool sharedTextureOnAPlainDevice() {
  ComPtr<IDirect3DDevice9> plain = ovktest::makeD3D9Device(true);
  ComPtr<IDirect3DTexture9> t;
  HANDLE handle = nullptr;
  // A null handle variable with a non-null address asks Direct3D 9 to create a shared resource and
  // return its handle. On the plain device the very presence of the address is the error, and
  // neither the texture nor the handle may be filled in.
  const bool refused = plain->CreateTexture(16, 16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                            t.GetAddressOf(), &handle) == D3DERR_INVALIDCALL &&
                       !t && !handle;
  // The same call on a Direct3D 9Ex device shares.
  ComPtr<IDirect3DDevice9> ex = ovktest::makeD3D9Device();
  ComPtr<IDirect3DTexture9> shared;
  // Repeats the call with the same size, usage, format and pool on the Ex device. The handle must
  // still be null here, as a non-null value would ask to open an existing resource; the first half
  // of the condition has checked that by the time the call is made.
  return refused &&
         ex->CreateTexture(16, 16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, shared.GetAddressOf(),
                           &handle) == D3D_OK &&
         handle;
}

bool lockOfARenderTarget() {
  ComPtr<IDirect3DDevice9> d = ovktest::makeD3D9Device();
  ComPtr<IDirect3DTexture9> t;
  ComPtr<IDirect3DSurface9> s;
  if (d->CreateTexture(16, 16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, t.GetAddressOf(), nullptr) !=
          D3D_OK ||
      t->GetSurfaceLevel(0, s.GetAddressOf()) != D3D_OK)
    return false;
  D3DLOCKED_RECT locked{};
  // Reached only when the texture and its top level were created, so the error comes from locking.
  // The level is a default-pool render target, made through CreateTexture, which offers no
  // lockable option for it.
  return s->LockRect(&locked, nullptr, 0) == D3DERR_INVALIDCALL;
}

bool lockOfALockedSurface() {
  ComPtr<IDirect3DDevice9> d = ovktest::makeD3D9Device();
  ComPtr<IDirect3DSurface9> s;
  // An offscreen plain surface can be locked even in the default pool, so the first lock succeeds.
  // A render target would already be refused there, under the rule of the row above.
  if (d->CreateOffscreenPlainSurface(16, 16, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, s.GetAddressOf(), nullptr) != D3D_OK)
    return false;
  D3DLOCKED_RECT locked{};
  if (s->LockRect(&locked, nullptr, 0) != D3D_OK) return false;
  // A separate structure for the second attempt, so the pitch and pointer of the valid first lock
  // are not passed to a call that is expected to fail.
  D3DLOCKED_RECT again{};
  const bool refused = s->LockRect(&again, nullptr, 0) == D3DERR_INVALIDCALL;
  s->UnlockRect();
  return refused;
}

bool stretchFromAnotherDevice() {
  ComPtr<IDirect3DDevice9> a = ovktest::makeD3D9Device();
  ComPtr<IDirect3DDevice9> b = ovktest::makeD3D9Device();
  // The colours are of no consequence, since the row looks at the result code and not at pixels.
  // What counts is that the surface comes from b while the call and the destination belong to a.
  ComPtr<IDirect3DSurface9> src = ovktest::makeNV12Surface(b.Get(), 16, 16, ovktest::kYuvRed, ovktest::kYuvRed);
  ComPtr<IDirect3DTexture9> t;
  ComPtr<IDirect3DSurface9> dst;
  if (a->CreateTexture(16, 16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, t.GetAddressOf(), nullptr) !=
          D3D_OK ||
      t->GetSurfaceLevel(0, dst.GetAddressOf()) != D3D_OK)
    return false;
  return a->StretchRect(src.Get(), nullptr, dst.Get(), nullptr, D3DTEXF_NONE) == D3DERR_INVALIDCALL;
}

#ifdef OVK_RULES_ON_ANGLE
// --- WGL_NV_DX_interop ---

// An entry point of the driver (given out as PROC, through the generic function type).
template <class F>
F entry(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(wglGetProcAddress(name)));
}

// A Direct3D 9 render target registered with the interop on a current GL context.
struct WglObject {
  QOffscreenSurface surface;
  QOpenGLContext context;
  PFNWGLDXOPENDEVICENVPROC open = nullptr;
  PFNWGLDXCLOSEDEVICENVPROC close = nullptr;
  PFNWGLDXREGISTEROBJECTNVPROC registerObject = nullptr;
  PFNWGLDXUNREGISTEROBJECTNVPROC unregisterObject = nullptr;
  PFNWGLDXLOCKOBJECTSNVPROC lock = nullptr;
  PFNWGLDXUNLOCKOBJECTSNVPROC unlock = nullptr;
  // Created with the struct, before make() runs. Members are destroyed in reverse order after the
  // destructor's body, so the surface and the texture are released before this device, and the GL
  // context and its surface go last.
  ComPtr<IDirect3DDevice9> device = ovktest::makeD3D9Device();
  ComPtr<IDirect3DTexture9> texture;
  ComPtr<IDirect3DSurface9> level;
  GLuint name = 0;
  HANDLE interop = nullptr;
  HANDLE object = nullptr;

  // Prepares everything up to a registered but unlocked object, the state all three WGL rows start
  // from. It may stop at any step; the members not reached stay null or 0, and the destructor
  // tests them before undoing anything.
  bool make() {
    surface.create();
    // The context has to be current before the entry points are fetched and the texture is made:
    // wglGetProcAddress answers for the current context, and the registration below names a
    // texture of that context.
    if (!context.create() || !context.makeCurrent(&surface)) return false;
    open = entry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV");
    close = entry<PFNWGLDXCLOSEDEVICENVPROC>("wglDXCloseDeviceNV");
    registerObject = entry<PFNWGLDXREGISTEROBJECTNVPROC>("wglDXRegisterObjectNV");
    unregisterObject = entry<PFNWGLDXUNREGISTEROBJECTNVPROC>("wglDXUnregisterObjectNV");
    lock = entry<PFNWGLDXLOCKOBJECTSNVPROC>("wglDXLockObjectsNV");
    unlock = entry<PFNWGLDXUNLOCKOBJECTSNVPROC>("wglDXUnlockObjectsNV");
    if (!open || !close || !registerObject || !unregisterObject || !lock || !unlock) return false;
    if (device->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, texture.GetAddressOf(),
                              nullptr) != D3D_OK ||
        texture->GetSurfaceLevel(0, level.GetAddressOf()) != D3D_OK)
      return false;
    QOpenGLFunctions* f = context.functions();
    f->glGenTextures(1, &name);
    // glGenTextures only reserves a name; the first bind creates the texture object behind it,
    // with its 2D target. The bind to 0 that follows leaves the context without a bound texture,
    // while the object remains.
    f->glBindTexture(GL_TEXTURE_2D, name);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    interop = open(device.Get());
    // Read-only access is enough, as no row draws into the texture. The object is registered but
    // not locked, which the unlock row relies on.
    object = interop ? registerObject(interop, level.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV) : nullptr;
    return object != nullptr;
  }
  ~WglObject() {
    // Undone in reverse order of make(): a device with registered objects refuses to close, so the
    // object goes first. The GL texture is deleted while its context is still current, and the
    // context is released last.
    if (object) unregisterObject(interop, object);
    if (interop) close(interop);
    if (name) context.functions()->glDeleteTextures(1, &name);
    context.doneCurrent();
  }
};

bool closeOfADeviceWithRegisteredObjects() {
  WglObject w;
  // The close has to fail with an object still registered. Since it fails, the device stays open
  // and the destructor of w closes it properly after unregistering. The error code is read in the
  // same expression, before any cleanup call could replace it.
  return w.make() && !w.close(w.interop) && GetLastError() == ERROR_BUSY;
}

bool unlockOfAnUnlockedObject() {
  WglObject w;
  // make() leaves the object registered and unlocked, so this first unlock has no lock to end.
  // Device and handle are valid, which keeps the error apart from that of an unknown object.
  return w.make() && !w.unlock(w.interop, 1, &w.object) && GetLastError() == ERROR_NOT_LOCKED;
}

bool lockOfAnUnknownObject() {
  WglObject w;
  // A value that wglDXRegisterObjectNV did not return here. The interop device is valid and has
  // one real object registered, so the lock must tell the two handles apart.
  HANDLE bogus = reinterpret_cast<HANDLE>(0x77);
  return w.make() && !w.lock(w.interop, 1, &bogus) && GetLastError() == ERROR_INVALID_DATA;
}

// --- EGL (the ANGLE display's share-handle client buffers) ---

struct AngleDisplay {
  QOffscreenSurface surface;
  QOpenGLContext context;
  EGLDisplay dpy = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  bool make() {
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface)) return false;
    // The display is taken from the context Qt has just made current, so the rows test the display
    // that the process's GL really uses. Without a current context this would be EGL_NO_DISPLAY.
    dpy = eglGetCurrentDisplay();
    // The configuration must allow pbuffers and binding them as RGBA textures, because create()
    // asks for EGL_TEXTURE_RGBA. Without that bit the call would end in the configuration error
    // that pbufferWithAConfigThatDoesNotBind provokes, and hide the errors these rows look for.
    const EGLint attribs[] = {EGL_RED_SIZE,   8, EGL_GREEN_SIZE,           8,        EGL_BLUE_SIZE,    8,
                              EGL_ALPHA_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                              EGL_NONE};
    EGLint count = 0;
    return dpy != EGL_NO_DISPLAY && eglChooseConfig(dpy, attribs, &config, 1, &count) && count == 1;
  }
  // The client-buffer pbuffer of `handle` at w x h: EGL_NO_SURFACE and the EGL error, or a surface.
  EGLint create(HANDLE handle, EGLint w, EGLint h) {
    const EGLint attribs[] = {
        EGL_WIDTH,      w,       EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_TEXTURE_TARGET,
        EGL_TEXTURE_2D, EGL_NONE};
    EGLSurface s = eglCreatePbufferFromClientBuffer(dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE,
                                                    static_cast<EGLClientBuffer>(handle), config, attribs);
    // Read at once, because eglGetError reports on the latest EGL call and resets the error. A
    // successful surface is destroyed straight away, as the callers want the verdict and not the
    // surface.
    if (s == EGL_NO_SURFACE) return eglGetError();
    eglDestroySurface(dpy, s);
    return EGL_SUCCESS;
  }
  ~AngleDisplay() { context.doneCurrent(); }
};

// Gives null when the texture has no legacy handle, so callers test the result before using it.
// The handle does not keep the texture alive: the caller's ComPtr must outlive each use of it.
HANDLE legacyHandle(ID3D11Texture2D* t) {
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  if (FAILED(t->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource.GetAddressOf()))) ||
      FAILED(resource->GetSharedHandle(&handle)))
    return nullptr;
  return handle;
}

bool clientBufferOfAnotherAdapter() {
  AngleDisplay a;
  if (!a.make()) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get(), D3D11_RESOURCE_MISC_SHARED, 16, 16);
  HANDLE handle = legacyHandle(t.Get());
  if (!handle || a.create(handle, 16, 16) != EGL_SUCCESS) return false;  // the display's adapter: it opens
  winsim::AdapterDesc integrated = winsim::glAdapter();
  integrated.luid = {0x7777, 0};
  // Changed after the first open succeeded, so the same display, size and handle are tried before
  // and after, and the LUID of the GL adapter is the single difference. The row does not put the
  // adapter back; the fixture resets the simulation afterwards.
  winsim::setGLAdapter(integrated);
  return a.create(handle, 16, 16) == EGL_BAD_PARAMETER;
}

bool clientBufferOfTheWrongSize() {
  AngleDisplay a;
  if (!a.make()) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t = bgra(d.device.Get(), D3D11_RESOURCE_MISC_SHARED, 16, 16);
  HANDLE handle = legacyHandle(t.Get());
  // The texture is 16 x 16 and the request is 32 x 16, so the width alone disagrees. The answer is
  // EGL_BAD_ALLOC, where an unusable handle gives EGL_BAD_PARAMETER.
  return handle && a.create(handle, 32, 16) == EGL_BAD_ALLOC;
}

bool clientBufferOfAnUnknownHandle() {
  AngleDisplay a;
  return a.make() && a.create(reinterpret_cast<HANDLE>(0x13), 16, 16) == EGL_BAD_PARAMETER;
}

bool clientBufferOfAnNV12Texture() {
  AngleDisplay a;
  if (!a.make()) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> t =
      makeTexture(d.device.Get(), textureDesc(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0,
                                              D3D11_RESOURCE_MISC_SHARED, 16, 16));
  HANDLE handle = t ? legacyHandle(t.Get()) : nullptr;
  return handle && a.create(handle, 16, 16) == EGL_BAD_PARAMETER;
}

#endif

#ifndef OVK_RULES_ON_ANGLE
// --- desktop GL (WGL on Mesa) and Direct3D 11 views ---

bool rtvOfTextureWithoutRenderTargetBind() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // Shader-resource use is allowed and render-target use is not, the mirror image of
  // srvOfTextureWithoutShaderBind. The null description passed below means a view in the texture's
  // own format, so there is no view description that could be at fault.
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  ComPtr<ID3D11RenderTargetView> rtv;
  return d.device->CreateRenderTargetView(texture.Get(), nullptr, rtv.GetAddressOf()) == E_INVALIDARG && !rtv;
}

// --- WGL_NV_DX_interop ---

template <class F>
F wglEntry(const char* name) {
  // The driver returns every function under one placeholder type. Going through void (*)() first
  // tells the compiler that the change of function type is intended and avoids its warning about
  // incompatible function casts.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(wglGetProcAddress(name)));
}

bool d3d11DeviceOnAnInterop1OnlyDriver() {
  // Names the first interop extension but not WGL_NV_DX_interop2, which is the one that adds
  // Direct3D 11 devices. It is set before the entry point is looked up, so the whole row sees the
  // same driver.
  winsim::setWGLExtensions("WGL_ARB_extension_string WGL_NV_DX_interop");
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  auto open = wglEntry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV");
  if (!open) return false;
  // Clears the thread's last error, so that the code read after the failed open was set by that
  // open and is not a leftover from the device creation above.
  SetLastError(0);
  const HANDLE device = open(d.device.Get());
  return !device && GetLastError() == DWORD(ERROR_NOT_SUPPORTED);
}

// Two unrelated desktop GL contexts of Mesa's surfaceless platform, made current in turn.
class TwoGLContexts {
 public:
  // Any failure leaves both contexts at EGL_NO_CONTEXT, and makeCurrent then returns false, so
  // callers learn of it there. The API is bound to OpenGL before the contexts are made, since
  // eglCreateContext creates a context of the bound API and EGL starts out with OpenGL ES.
  TwoGLContexts() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return;
    // Passing EGL_NO_CONTEXT as the context to share with puts each one in a share group of its
    // own. Texture names of one then mean nothing in the other, which the lock-context rule
    // depends on. No configuration is needed because nothing is drawn to a surface.
    for (EGLContext& c : contexts_) c = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  }
  ~TwoGLContexts() {
    // Releases whichever context is current before the two are destroyed. EGL only marks a current
    // context for deletion, and it would live on until the thread let go of it.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    for (EGLContext c : contexts_)
      if (c != EGL_NO_CONTEXT) eglDestroyContext(display_, c);
  }
  bool makeCurrent(int i) {
    // Binds the context without draw or read surfaces, which the surfaceless platform permits.
    // Creating textures and locking them needs a current context but no framebuffer.
    return contexts_[i] != EGL_NO_CONTEXT && eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, contexts_[i]);
  }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext contexts_[2] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT};
};

bool lockWithAnotherContextCurrent() {
  TwoGLContexts gl;
  // Context 0 becomes current first and owns what follows: the GL texture name is created in it,
  // and the registration below is tied to it.
  if (!gl.makeCurrent(0)) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // The bind before this one turned the reserved name into a texture object. Unbinding leaves the
  // object in place for the registration.
  glBindTexture(GL_TEXTURE_2D, 0);
  auto open = wglEntry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV");
  auto reg = wglEntry<PFNWGLDXREGISTEROBJECTNVPROC>("wglDXRegisterObjectNV");
  auto lock = wglEntry<PFNWGLDXLOCKOBJECTSNVPROC>("wglDXLockObjectsNV");
  auto unlock = wglEntry<PFNWGLDXUNLOCKOBJECTSNVPROC>("wglDXUnlockObjectsNV");
  auto unreg = wglEntry<PFNWGLDXUNREGISTEROBJECTNVPROC>("wglDXUnregisterObjectNV");
  auto close = wglEntry<PFNWGLDXCLOSEDEVICENVPROC>("wglDXCloseDeviceNV");
  HANDLE device = open(d.device.Get());
  HANDLE object = device ? reg(device, texture.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV) : nullptr;
  bool refused = false;
  // The object is registered with context 0 current, and context 1 shares nothing with it, so a
  // lock attempted now comes from the wrong share group. If the registration or the switch fails,
  // refused stays false and the row fails.
  if (object && gl.makeCurrent(1)) {
    // Cleared just before the lock, so the code checked next must come from the lock and not from
    // the switch of contexts or from earlier calls.
    SetLastError(0);
    refused = !lock(device, 1, &object) && GetLastError() == DWORD(ERROR_INVALID_DATA);
    // Its own context locks it.
    gl.makeCurrent(0);
    // The control for the refusal: the same handle locks and unlocks once context 0 is back. The
    // unlock is needed as well, so the object is not still locked when it is unregistered below.
    refused = refused && lock(device, 1, &object) && unlock(device, 1, &object);
  }
  // The object is unregistered before the device is closed, because a device with registered
  // objects refuses to close. Context 0 is current again by now, so the GL name deleted below is
  // looked up in the context that made it.
  if (object) unreg(device, object);
  if (device) close(device);
  glDeleteTextures(1, &name);
  // Asks for no open interop device as well, which shows that the close above took effect and the
  // row leaves nothing behind.
  return refused && winsim::wglOpenDevices() == 0;
}

#endif  // !OVK_RULES_ON_ANGLE

#ifdef OVK_RULES_ON_ANGLE
// --- EGL (the ANGLE-like EGL stand-in) ---

QSurfaceFormat esFormat() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  // The interop of these rows is an EGL one, so the context must be an OpenGL ES context. The
  // other settings come from the process's default format.
  f.setRenderableType(QSurfaceFormat::OpenGLES);
  return f;
}

bool pbufferWithAConfigThatDoesNotBind() {
  ovktest::OffscreenGL gl(esFormat());
  if (!gl.valid()) return false;
  const EGLDisplay dpy = eglGetCurrentDisplay();
  // EGL matches EGL_BIND_TO_TEXTURE_RGBA exactly, so EGL_FALSE picks a configuration that lacks
  // the ability. Leaving the attribute out would mean "don't care" and could return one that has
  // it, and then nothing would be refused.
  const EGLint wanted[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                           EGL_BIND_TO_TEXTURE_RGBA, EGL_FALSE, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(dpy, wanted, &config, 1, &count) || count < 1) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  // A texture the pbuffer call can wrap: shared, 32-bit colour, and 16 x 16 like the attributes
  // further down. The configuration is thus the one thing that does not fit.
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED};
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK || texture.As(&resource) != S_OK ||
      resource->GetSharedHandle(&handle) != S_OK)
    return false;
  // EGL_TEXTURE_RGBA is what demands a configuration that binds to RGBA textures. This attribute
  // and the configuration chosen above contradict each other, and EGL reports that as
  // EGL_BAD_ATTRIBUTE.
  const EGLint attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  const EGLSurface surface =
      eglCreatePbufferFromClientBuffer(dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle, config, attribs);
  return surface == EGL_NO_SURFACE && eglGetError() == EGL_BAD_ATTRIBUTE;
}

bool postOfATextureWithoutShaderBind() {
  ovktest::OffscreenGL gl(esFormat());
  if (!gl.valid()) return false;
  const EGLDisplay dpy = eglGetCurrentDisplay();
  auto createStream = reinterpret_cast<PFNEGLCREATESTREAMKHRPROC>(eglGetProcAddress("eglCreateStreamKHR"));
  auto destroyStream = reinterpret_cast<PFNEGLDESTROYSTREAMKHRPROC>(eglGetProcAddress("eglDestroyStreamKHR"));
  auto consumer = reinterpret_cast<PFNEGLSTREAMCONSUMERGLTEXTUREEXTERNALATTRIBSNVPROC>(
      eglGetProcAddress("eglStreamConsumerGLTextureExternalAttribsNV"));
  using Producer = EGLBoolean(EGLAPIENTRYP)(EGLDisplay, EGLStreamKHR, const EGLAttrib*);
  using Post = EGLBoolean(EGLAPIENTRYP)(EGLDisplay, EGLStreamKHR, void*, const EGLAttrib*);
  auto producer = reinterpret_cast<Producer>(eglGetProcAddress("eglCreateStreamProducerD3DTextureNV12ANGLE"));
  auto post = reinterpret_cast<Post>(eglGetProcAddress("eglStreamPostD3DTextureNV12ANGLE"));
  // All five entry points are required. A missing one fails the row before any GL or EGL object
  // has been created, so there is nothing to release on this path.
  if (!createStream || !destroyStream || !consumer || !producer || !post) return false;
  QOpenGLExtraFunctions* f = gl.context().extraFunctions();
  GLuint external[2] = {};
  f->glGenTextures(2, external);
  // The consumer takes the external textures bound to the units it is told about, so one is bound
  // to unit 0 for luma and one to unit 1 for chroma before it is connected.
  for (int unit = 0; unit < 2; ++unit) {
    f->glActiveTexture(GL_TEXTURE0 + GLenum(unit));
    f->glBindTexture(0x8D65 /* GL_TEXTURE_EXTERNAL_OES */, external[unit]);
  }
  const EGLStreamKHR stream = createStream(dpy, nullptr);
  // Describes a two-plane YUV picture: plane 0 is read from texture unit 0 and plane 1 from unit
  // 1, the bindings made in the loop above.
  const EGLAttrib yuv[] = {EGL_COLOR_BUFFER_TYPE, EGL_YUV_BUFFER_EXT, EGL_YUV_NUMBER_OF_PLANES_EXT, 2,
                           EGL_YUV_PLANE0_TEXTURE_UNIT_NV, 0, EGL_YUV_PLANE1_TEXTURE_UNIT_NV, 1, EGL_NONE};
  const EGLAttrib none[] = {EGL_NONE};
  bool refused = false;
  // The order is fixed by the stream's states: a consumer must be connected before a producer can
  // be. The short-circuit keeps that order and stops at the first step that fails, leaving refused
  // false.
  if (stream != EGL_NO_STREAM_KHR && consumer(dpy, stream, yuv) && producer(dpy, stream, none)) {
    // A decoder pool as many decoders make it: D3D11_BIND_DECODER alone, on ANGLE's own device.
    D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
    ComPtr<ID3D11Texture2D> frames;
    // The texture is made on the stream's own device, so the post cannot be refused for using a
    // foreign device. The missing shader-resource bind flag remains as the cause.
    if (winsim::egl::streamDevice()->CreateTexture2D(&desc, nullptr, frames.GetAddressOf()) == S_OK)
      refused = post(dpy, stream, frames.Get(), none) == EGL_FALSE && eglGetError() == EGL_BAD_PARAMETER;
  }
  // The stream goes before the external textures its consumer is attached to. Both are released
  // whatever the outcome of the post, and the active unit, left at 1 by the loop, is set back to
  // 0.
  if (stream != EGL_NO_STREAM_KHR) destroyStream(dpy, stream);
  f->glDeleteTextures(2, external);
  f->glActiveTexture(GL_TEXTURE0);
  return refused;
}
#endif  // OVK_RULES_ON_ANGLE

// Builds the table the suite is instantiated from: the rows both builds share, followed by those
// of this build. A new row needs an id and message that match the simulation's record, and a
// pairing of id and first message word not used yet, because the test name is made of the two.
std::vector<PlatformRule> rules() {
  std::vector<PlatformRule> r = {
    // Direct3D 11
    {"srv-bind-flags",
     "ID3D11Device::CreateShaderResourceView (Microsoft Learn, d3d11.h): the resource must have been created "
     "with the D3D11_BIND_SHADER_RESOURCE flag",
     "D3D11 ERROR: CreateShaderResourceView: a shader-resource view of a resource created without "
     "D3D11_BIND_SHADER_RESOURCE",
     srvOfTextureWithoutShaderBind},
    {"nv12-sharing",
     "D3D11_FEATURE_DATA_D3D11_OPTIONS4 (Microsoft Learn, d3d11.h): ExtendedNV12SharedTextureSupported tells "
     "whether NV12 textures may be created with a sharing flag",
     "D3D11 ERROR: CreateTexture2D: a shared NV12 texture", sharedNV12WithoutTheOptions4Bit},
    {"texture-desc",
     "ID3D11Device::CreateTexture2D and DXGI_FORMAT_NV12 (Microsoft Learn): an NV12 texture's width and height "
     "must be even; an invalid description fails with E_INVALIDARG",
     "D3D11 ERROR: CreateTexture2D: an NV12 texture needs an even size and one mip level", oddSizedNV12Texture},
    {"context-threading",
     "ID3D11Multithread::SetMultithreadProtected and Introduction to multithreading in Direct3D 11 (Microsoft "
     "Learn): the immediate context is not thread-safe; calls from several threads need its multithread "
     "protection or the application's own serialisation",
     "D3D11 ERROR: ID3D11DeviceContext: two threads inside calls of one immediate context without multithread "
     "protection",
     contextFromTwoThreadsUnprotected},
    {"map-type",
     "ID3D11DeviceContext::Map and D3D11_MAP (Microsoft Learn): READ / WRITE need a staging resource with that CPU "
     "access, WRITE_DISCARD a dynamic one; otherwise E_INVALIDARG",
     "D3D11 ERROR: Map: READ / WRITE / READ_WRITE need a D3D11_USAGE_STAGING resource", mapOfADefaultTexture},
    {"map-twice", "ID3D11DeviceContext::Map (Microsoft Learn): a subresource that is mapped cannot be mapped again",
     "D3D11 ERROR: Map: the subresource is already mapped", mapTwice},
    {"unmap-not-mapped",
     "ID3D11DeviceContext::Unmap (Microsoft Learn): invalidates a pointer Map gave; the debug layer reports an "
     "Unmap of a subresource that is not mapped and the call does nothing",
     "D3D11 ERROR: Unmap: the subresource is not mapped", unmapOfWhatIsNotMapped},
    {"copy-format",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): source and destination must have compatible "
     "DXGI formats (one typeless group); the call returns nothing and the debug layer reports the error",
     "D3D11 ERROR: CopySubresourceRegion: source and destination formats are incompatible", copyBetweenFormats},
    {"copy-box",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): the source box must lie within the source "
     "subresource; an out-of-bounds box makes the runtime drop the copy",
     "D3D11 ERROR: CopySubresourceRegion: the source box is empty or outside the source subresource",
     copyBoxOutsideTheSource},
    {"map-arguments",
     "ID3D11DeviceContext::Map (Microsoft Learn): MapFlags is 0 or D3D11_MAP_FLAG_DO_NOT_WAIT; anything else "
     "is an invalid argument (E_INVALIDARG)",
     "D3D11 ERROR: Map: unknown map flags", mapWithUnknownFlags},
    {"map-subresource",
     "ID3D11DeviceContext::Map and D3D11CalcSubresource (Microsoft Learn): the subresource index must name a "
     "subresource of the resource; otherwise E_INVALIDARG",
     "D3D11 ERROR: Map: subresource 5 does not exist", mapOfAMissingSubresource},
    {"copy-arguments",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): DstZ must be 0 for a 2D destination; the "
     "runtime drops an invalid copy without a result",
     "D3D11 ERROR: CopySubresourceRegion: source and destination must be 2D textures, DstZ 0",
     copyWithADepthOffset},
    {"copy-immutable",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): the destination must not be a "
     "D3D11_USAGE_IMMUTABLE resource",
     "D3D11 ERROR: CopySubresourceRegion: the destination is D3D11_USAGE_IMMUTABLE", copyIntoAnImmutableTexture},
    {"copy-mapped",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): source and destination must not be mapped "
     "while they are copied",
     "D3D11 ERROR: CopySubresourceRegion: a subresource of the copy is mapped", copyFromAMappedTexture},
    {"update-arguments",
     "ID3D11DeviceContext::UpdateSubresource (Microsoft Learn): pSrcData points to the source data; without it "
     "there is nothing to copy and the call does nothing",
     "D3D11 ERROR: UpdateSubresource: no source data", updateWithoutSourceData},
    {"copy-subresource",
     "ID3D11DeviceContext::CopySubresourceRegion and D3D11CalcSubresource (Microsoft Learn): subresource indices "
     "count mip levels within array slices; an index beyond the resource is invalid",
     "D3D11 ERROR: CopySubresourceRegion: a subresource index beyond the resource", copyOfAMissingSubresource},
    {"cross-device-use",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn): both resources must belong to the context's "
     "device; another device's resource is opened first (ID3D11Device::OpenSharedResource)",
     "D3D11 ERROR: CopySubresourceRegion: a resource of another device", copyFromAnotherDevice},
    {"share-handle-adapter",
     "ID3D11Device::OpenSharedResource and IDXGIResource::GetSharedHandle (Microsoft Learn): a shared resource is "
     "opened by devices of the adapter that created it; elsewhere the call fails with E_INVALIDARG",
     "D3D11 ERROR: OpenSharedResource: the share handle was made on another adapter", legacyHandleOnAnotherAdapter},
    {"nt-handle-adapter",
     "ID3D11Device1::OpenSharedResource1 (Microsoft Learn): the resource behind an NT handle opens on a device of "
     "the adapter that holds it",
     "D3D11 ERROR: OpenSharedResource1: the NT handle's resource lives on another adapter", ntHandleOnAnotherAdapter},
    {"shared-handle-invalid",
     "ID3D11Device::OpenSharedResource (Microsoft Learn): hResource must be a handle of a shared resource; "
     "otherwise E_INVALIDARG",
     "D3D11 ERROR: OpenSharedResource: not the legacy share handle of a live resource", openOfAnUnknownHandle},
    // DXGI
    {"shared-handle-flags",
     "IDXGIResource::GetSharedHandle (Microsoft Learn): only resources created with D3D11_RESOURCE_MISC_SHARED "
     "(and not D3D11_RESOURCE_MISC_SHARED_NTHANDLE) have a legacy handle; otherwise DXGI_ERROR_INVALID_CALL",
     "DXGI ERROR: GetSharedHandle: the resource was not created with D3D11_RESOURCE_MISC_SHARED",
     legacyHandleOfAnUnsharedTexture},
    {"shared-handle-access",
     "IDXGIResource1::CreateSharedHandle (Microsoft Learn): dwAccess is DXGI_SHARED_RESOURCE_READ and/or "
     "DXGI_SHARED_RESOURCE_WRITE",
     "DXGI ERROR: CreateSharedHandle: access must be", ntHandleWithoutAccess},
    // Direct3D 9
    {"d3d9-share-needs-ex",
     "IDirect3DDevice9::CreateTexture, pSharedHandle (Microsoft Learn): sharing resources needs Direct3D 9Ex "
     "(an IDirect3DDevice9Ex); on Direct3D 9 the parameter must be NULL, else D3DERR_INVALIDCALL",
     "D3D9 ERROR: CreateTexture: pSharedHandle given on a device that is not an IDirect3DDevice9Ex",
     sharedTextureOnAPlainDevice},
    {"d3d9-lock-twice",
     "IDirect3DSurface9::LockRect (Microsoft Learn): a surface is locked once at a time (UnlockRect ends the "
     "lock); the runtime answers a second lock with D3DERR_INVALIDCALL",
     "D3D9 ERROR: LockRect: the surface is already locked", lockOfALockedSurface},
    {"d3d9-lock-render-target",
     "IDirect3DSurface9::LockRect (Microsoft Learn): render targets in D3DPOOL_DEFAULT created without "
     "lockability cannot be locked; D3DERR_INVALIDCALL",
     "D3D9 ERROR: LockRect: a default-pool render target is not lockable", lockOfARenderTarget},
    {"cross-device-use", "IDirect3DDevice9::StretchRect (Microsoft Learn): both surfaces must belong to the device",
     "D3D9 ERROR: StretchRect: a surface of another device", stretchFromAnotherDevice},
  };
#ifdef OVK_RULES_ON_ANGLE
  const PlatformRule onAngle[] = {
    // WGL
    {"wgl-busy",
     "WGL_NV_DX_interop (Khronos OpenGL registry): wglDXCloseDeviceNV fails while objects are registered on the "
     "device, with ERROR_BUSY",
     "WGL ERROR: wglDXCloseDeviceNV: objects are still registered on the device", closeOfADeviceWithRegisteredObjects},
    {"wgl-not-locked",
     "WGL_NV_DX_interop (Khronos OpenGL registry): wglDXUnlockObjectsNV of an object that is not locked fails "
     "with ERROR_NOT_LOCKED",
     "WGL ERROR: wglDXUnlockObjectsNV: an object that is not locked", unlockOfAnUnlockedObject},
    {"wgl-invalid-object",
     "WGL_NV_DX_interop (Khronos OpenGL registry): the objects given to wglDXLockObjectsNV must be registered on "
     "the device; otherwise ERROR_INVALID_DATA",
     "WGL ERROR: wglDXLockObjectsNV: an object not registered on this interop device", lockOfAnUnknownObject},
    // EGL
    {"share-handle-adapter",
     "EGL_ANGLE_d3d_share_handle_client_buffer (Khronos EGL registry): the buffer must be a valid Direct3D share "
     "handle for the display, else EGL_BAD_PARAMETER; ANGLE opens it on its own device, so a legacy handle of "
     "another adapter is not one (IDXGIResource::GetSharedHandle)",
     "EGL ERROR: eglCreatePbufferFromClientBuffer: the share handle was made on another adapter",
     clientBufferOfAnotherAdapter},
    {"share-handle-size",
     "EGL_ANGLE_d3d_share_handle_client_buffer (Khronos EGL registry): EGL_WIDTH and EGL_HEIGHT must match the "
     "shared texture's size, else EGL_BAD_ALLOC",
     "EGL ERROR: eglCreatePbufferFromClientBuffer: EGL_WIDTH and EGL_HEIGHT must be the shared texture's size",
     clientBufferOfTheWrongSize},
    {"shared-handle-invalid",
     "EGL_ANGLE_d3d_share_handle_client_buffer (Khronos EGL registry): the buffer must be a valid Direct3D share "
     "handle, else EGL_BAD_PARAMETER",
     "EGL ERROR: eglCreatePbufferFromClientBuffer: not the share handle of a live Direct3D texture",
     clientBufferOfAnUnknownHandle},
    {"share-handle-format",
     "EGL_ANGLE_d3d_share_handle_client_buffer (Khronos EGL registry): the shared texture becomes a pbuffer's "
     "colour buffer, which is an RGBA texture of 32 bits per texel",
     "EGL ERROR: eglCreatePbufferFromClientBuffer: a pbuffer wraps only a 32-bit colour texture",
     clientBufferOfAnNV12Texture},
  };
  // The rows are kept in an array of the same type and copied to the end of the table, so the
  // shared rows come first in either build.
  r.insert(r.end(), std::begin(onAngle), std::end(onAngle));
  r.push_back({"pbuffer-bind-config",
               "EGL 1.4 specification, section 3.5.2 (eglCreatePbufferSurface; eglCreatePbufferFromClientBuffer "
               "follows it, section 3.5.3): an EGL_TEXTURE_FORMAT of EGL_TEXTURE_RGBA needs a configuration with "
               "EGL_BIND_TO_TEXTURE_RGBA, else EGL_BAD_ATTRIBUTE; EGL_ANGLE_d3d_share_handle_client_buffer makes "
               "its pbuffers through this call",
               "eglCreatePbufferFromClientBuffer: the configuration does not have EGL_BIND_TO_TEXTURE_RGBA",
               pbufferWithAConfigThatDoesNotBind});
  r.push_back({"stream-texture-srv-bind",
               "EGL_ANGLE_stream_producer_d3d_texture_nv12 extension specification "
               "(eglStreamPostD3DTextureNV12ANGLE: a texture the producer cannot use gives EGL_BAD_PARAMETER) "
               "with ID3D11Device::CreateShaderResourceView (Microsoft Learn): the consumer samples the planes "
               "through shader-resource views, which need D3D11_BIND_SHADER_RESOURCE",
               "eglStreamPostD3DTextureNV12ANGLE: the posted texture was created without D3D11_BIND_SHADER_RESOURCE",
               postOfATextureWithoutShaderBind});
#else
  const PlatformRule desktop[] = {
    {"rtv-bind-flags",
     "ID3D11Device::CreateRenderTargetView (Microsoft Learn, d3d11.h): the resource must have been created with "
     "the D3D11_BIND_RENDER_TARGET flag; otherwise E_INVALIDARG",
     "CreateRenderTargetView: a render-target view of a resource created without D3D11_BIND_RENDER_TARGET",
     rtvOfTextureWithoutRenderTargetBind},
    // WGL
    {"interop2-device",
     "WGL_NV_DX_interop2 (Khronos OpenGL registry, extension 412): it adds ID3D10Device and ID3D11Device to the "
     "table of devices wglDXOpenDeviceNV supports; WGL_NV_DX_interop (extension 407): wglDXOpenDeviceNV returns "
     "NULL with ERROR_NOT_SUPPORTED for a device it does not support",
     "wglDXOpenDeviceNV: a Direct3D 11 device opened on a driver without WGL_NV_DX_interop2",
     d3d11DeviceOnAnInterop1OnlyDriver},
    {"lock-context",
     "WGL_NV_DX_interop (Khronos OpenGL registry, extension 407): wglDXRegisterObjectNV names a GL object of the "
     "current context, so the registration belongs to that context's share group; locking it with an unrelated "
     "context current fails (here with ERROR_INVALID_DATA, the error for objects the call cannot use)",
     "wglDXLockObjectsNV: an object locked with another GL context current",
     lockWithAnotherContextCurrent},
  };
  // The desktop rows take the place of the ANGLE rows here. A build has one set or the other, as
  // their provoking functions are compiled under the same switch.
  r.insert(r.end(), std::begin(desktop), std::end(desktop));
#endif
  return r;
}

class PlatformRules : public ::testing::TestWithParam<PlatformRule> {
 protected:
  // Rows change settings of the simulation that are not tied to one device, such as the GL adapter
  // and the WGL extension string, and they leave violations recorded. Resetting before and after
  // each row keeps these from reaching the next one or another suite. By the time of TearDown the
  // objects local to provoke are gone.
  void SetUp() override { winsim::reset(); }
  void TearDown() override { winsim::reset(); }
};

TEST_P(PlatformRules, RefusesWhatThePlatformRefusesAndSaysWhy) {
  const PlatformRule& r = GetParam();
  SCOPED_TRACE(r.contract);
  // Announced ahead of the forbidden call, since the violation is recorded while provoke runs.
  winsim::expectViolation(r.rule);
  // A non-fatal check, so the search below still runs after a wrong answer. A failure then shows
  // whether the answer, the record or both were off.
  EXPECT_TRUE(r.provoke());
  bool recorded = false;
  for (const winsim::Violation& v : winsim::violations()) {
    // Records with another id are passed over and do not fail the loop. Every record with the
    // row's id must carry the expected text, even when the call was recorded more than once, as
    // the threading row may do.
    if (v.rule != r.rule) continue;
    recorded = true;
    EXPECT_NE(std::string::npos, v.message.find(r.message)) << v.message;
    // The recorded text must quote its id as well, for example "[rule map-twice]", so a reader of
    // the log can find the row from the message alone.
    EXPECT_NE(std::string::npos, v.message.find(std::string("[rule ") + r.rule + "]")) << v.message;
  }
  // Needed because the loop checks nothing when no record matches. Without it a call refused
  // silently would pass.
  EXPECT_TRUE(recorded) << "no violation recorded for rule " << r.rule;
}

// GoogleTest needs names that are unique in the suite and made of letters, digits and underscores.
// The map-twice row, whose message starts with "D3D11 ERROR:", becomes D3D11_map_twice, and the
// two cross-device-use rows become D3D11_cross_device_use and D3D9_cross_device_use.
INSTANTIATE_TEST_SUITE_P(Each, PlatformRules, ::testing::ValuesIn(rules()),
                         [](const ::testing::TestParamInfo<PlatformRule>& row) {
                           // The runtime (the message's first word) and the rule: one id may be
                           // checked by several runtimes.
                           std::string name;
                           // Stops at the first space and drops punctuation. A message that starts
                           // with a function name, such as "wglDXLockObjectsNV: an object", gives
                           // wglDXLockObjectsNV without the colon.
                           for (const char* c = row.param.message; *c && *c != ' '; ++c)
                             if (std::isalnum(*c)) name += *c;
                           name += '_';
                           // Here a character that is not allowed turns into an underscore instead
                           // of being dropped, so the words of an id stay apart.
                           for (const char* c = row.param.rule; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
