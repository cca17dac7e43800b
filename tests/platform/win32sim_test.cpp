// The Windows graphics stand-in: COM rules, resource rules the library relies on, memory with
// real pitches, shared textures across devices, faults, device removal and the HLSL compiler.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <d3d11_3.h>
#include <d3d11_4.h>
#include <d3dcompiler.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/gpuhandoff.h>
#include <ostrel/txd3d11videobuffer.h>
#include <winsim.h>

#include "d3d11testdevice.h"

using Microsoft::WRL::ComPtr;

namespace {

using Device = ovktest::D3D11TestDevice;
using ovktest::makeD3D11Device;

// Fills the descriptor in the struct's field order, with one mip level, one sample per pixel and,
// unless told otherwise, one array slice. Tests that want a mip chain change MipLevels afterwards.
D3D11_TEXTURE2D_DESC texDesc(UINT w, UINT h, DXGI_FORMAT f, D3D11_USAGE usage, UINT bind, UINT cpu, UINT misc,
                             UINT array = 1) {
  return D3D11_TEXTURE2D_DESC{w, h, 1, array, f, {1, 0}, usage, bind, cpu, misc};
}

// A BGRA texture array with mip levels, each subresource's bytes all `first` + its number.
ComPtr<ID3D11Texture2D> mippedArray(ID3D11Device* device, UINT w, UINT h, UINT levels, UINT slices, uint8_t first) {
  D3D11_TEXTURE2D_DESC d = texDesc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
                                   0, 0, slices);
  d.MipLevels = levels;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<D3D11_SUBRESOURCE_DATA> init;
  // Each buffer has the size of the top level, which is more than a smaller level needs. Because a
  // buffer holds one repeated value, the surplus does not matter. With first = 1, subresource 5 is
  // filled with 6.
  for (UINT i = 0; i < levels * slices; ++i) contents.emplace_back(size_t(w) * 4 * h, uint8_t(first + i));
  // The entries point into contents, so those buffers have to stay in place until CreateTexture2D
  // has read them. The runtime expects one entry per subresource, levels * slices in all, ordered
  // by level within slice.
  for (auto& c : contents) init.push_back({c.data(), w * 4, 0});
  ComPtr<ID3D11Texture2D> t;
  EXPECT_EQ(S_OK, device->CreateTexture2D(&d, init.data(), t.GetAddressOf()));
  return t;
}

// Gives each test a freshly reset simulator and one device, and checks afterwards that the test
// left no live object and no open handle. A reference leaked anywhere in a test therefore shows up
// as a failure in TearDown.
class Win32Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::reset();
    // Taken after the reset and before the device exists, so the fixture's own device and context
    // count as leftovers too if something still holds them at the end.
    baseline_ = winsim::liveObjectCount();
    dev_ = makeD3D11Device();
  }
  void TearDown() override {
    // Drops the fixture's references before counting. A child object that a test failed to release
    // would keep the device alive and raise the count as well.
    dev_ = Device();
    EXPECT_EQ(baseline_, winsim::liveObjectCount());
    EXPECT_EQ(0, winsim::openHandleCount());
    // Comes after the checks, since it puts the simulator's state back for whatever runs next.
    winsim::reset();
  }
  Device dev_;
  long baseline_ = 0;
};

// Follows QueryInterface across the interfaces of a device, an adapter and a texture. Exact
// reference counts can be expected because all interfaces of one object share a single count.
TEST_F(Win32Sim, ComReferencesAndInterfaces) {
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(S_OK, dev_.device.As(&dxgi));
  EXPECT_EQ(2u, winsim::refCount(dev_.device.Get()));  // ours and dxgi's
  ComPtr<ID3D11Device> back;
  // Going from the device to its DXGI interface and back has to give the same pointer, which is
  // COM's identity rule.
  ASSERT_EQ(S_OK, dxgi.As(&back));
  EXPECT_EQ(dev_.device.Get(), back.Get());
  ComPtr<ID3D11Texture2D> notATexture;
  EXPECT_EQ(E_NOINTERFACE, dev_.device.As(&notATexture));
  EXPECT_FALSE(notATexture);

  ComPtr<IDXGIAdapter> adapter;
  ASSERT_EQ(S_OK, dxgi->GetAdapter(adapter.GetAddressOf()));
  ComPtr<IDXGIAdapter1> adapter1;
  ASSERT_EQ(S_OK, adapter.As(&adapter1));
  DXGI_ADAPTER_DESC1 desc;
  ASSERT_EQ(S_OK, adapter1->GetDesc1(&desc));
  EXPECT_EQ(std::wstring(L"Simulated Direct3D 11 Adapter"), desc.Description);
  EXPECT_EQ(0x1414u, desc.VendorId);

  D3D11_TEXTURE2D_DESC td = texDesc(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0,
                                    D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&td, nullptr, tex.GetAddressOf()));
  ComPtr<IDXGIResource1> res1;
  ASSERT_EQ(S_OK, tex.As(&res1));
  ComPtr<ID3D11Resource> res;
  ASSERT_EQ(S_OK, res1.As(&res));
  // The cast makes both sides the same interface type. Pointers to different interfaces of one
  // object may differ in address, so comparing them directly would prove nothing.
  EXPECT_EQ(static_cast<ID3D11Resource*>(tex.Get()), res.Get());
  ComPtr<ID3D11Device> owner;
  tex->GetDevice(owner.GetAddressOf());
  EXPECT_EQ(dev_.device.Get(), owner.Get());

  // ComPtr: copy, move, Attach/Detach keep the count right.
  ComPtr<ID3D11Texture2D> copy = tex;
  ComPtr<ID3D11Texture2D> moved = std::move(copy);
  EXPECT_FALSE(copy);
  EXPECT_EQ(4u, winsim::refCount(tex.Get()));  // tex, res1 (the same object), res and moved
  // Detach hands over the pointer without releasing it and Attach takes it without adding a
  // reference, so the pair leaves the count at 4. The Reset that follows then brings it to 3.
  ID3D11Texture2D* raw = moved.Detach();
  moved.Attach(raw);
  moved.Reset();
  EXPECT_EQ(3u, winsim::refCount(tex.Get()));
}

// Runs a table of descriptors through CreateTexture2D, each under its own driver capabilities, and
// then looks at the resolved length of a mip chain and at the view formats of an NV12 texture.
TEST_F(Win32Sim, TextureCreationFollowsTheRules) {
  // Refused on purpose below.
  winsim::expectViolation("texture-desc");
  winsim::expectViolation("nv12-sharing");

  // One descriptor with the result it should give. The two flags default to true, so a row that
  // does not mention them runs with full driver support and its result depends on the descriptor
  // alone.
  struct Case {
    const char* what;
    D3D11_TEXTURE2D_DESC desc;
    HRESULT expected;
    bool nv12Sharing = true;  // what the driver offers
    bool dynamicNV12 = true;
  };
  const UINT srv = D3D11_BIND_SHADER_RESOURCE;
  const UINT shared = D3D11_RESOURCE_MISC_SHARED;
  // Works on its own copy of the descriptor and overrides the single level set by texDesc, which
  // lets a table row stay one expression.
  auto mips = [](D3D11_TEXTURE2D_DESC d, UINT levels) {
    d.MipLevels = levels;
    return d;
  };
  // NV12 stores chroma at half size in both directions, which is why an odd width or height is
  // refused. The long chain fails because 64x32 has seven levels, with widths 64, 32, 16, 8, 4, 2
  // and 1, and the row asks for eight.
  const Case cases[] = {
      {"dynamic R8", texDesc(641, 481, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, 0), S_OK},
      {"nv12 even", texDesc(1280, 720, DXGI_FORMAT_NV12, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, 0), S_OK},
      {"nv12 odd width", texDesc(641, 480, DXGI_FORMAT_NV12, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, 0),
       E_INVALIDARG},
      {"nv12 odd height", texDesc(640, 481, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, 0), E_INVALIDARG},
      {"shared default", texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, D3D11_RESOURCE_MISC_SHARED),
       S_OK},
      {"shared dynamic",
       texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, D3D11_RESOURCE_MISC_SHARED),
       E_INVALIDARG},
      {"dynamic without cpu write", texDesc(64, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, srv, 0, 0),
       E_INVALIDARG},
      {"default with cpu access", texDesc(64, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, srv, D3D11_CPU_ACCESS_WRITE, 0),
       E_INVALIDARG},
      {"staging bound", texDesc(64, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, srv, D3D11_CPU_ACCESS_READ, 0),
       E_INVALIDARG},
      {"zero size", texDesc(0, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, srv, 0, 0), E_INVALIDARG},
      {"decoder array", texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0, 8), S_OK},
      // Driver support: NV12 sharing and dynamic NV12 are optional; other formats are unaffected.
      {"shared nv12 without driver support", texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, shared),
       E_INVALIDARG, false},
      {"nt-shared nv12 without driver support",
       texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0,
               shared | D3D11_RESOURCE_MISC_SHARED_NTHANDLE),
       E_INVALIDARG, false},
      {"unshared nv12 without sharing support", texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, 0), S_OK,
       false},
      {"shared bgra without nv12 sharing", texDesc(64, 64, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, srv, 0, shared),
       S_OK, false},
      {"dynamic nv12 without driver support",
       texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, 0), E_INVALIDARG, true, false},
      {"dynamic r8 without dynamic nv12", texDesc(64, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, srv,
                                                  D3D11_CPU_ACCESS_WRITE, 0),
       S_OK, true, false},
      // Mip chains: 0 asks for all levels; planar and dynamic textures have one.
      {"whole mip chain", mips(texDesc(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, srv, 0, 0, 4), 0), S_OK},
      {"mip chain too long", mips(texDesc(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, srv, 0, 0), 8),
       E_INVALIDARG},
      {"nv12 mips", mips(texDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, 0), 2), E_INVALIDARG},
      {"dynamic mips",
       mips(texDesc(64, 32, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, srv, D3D11_CPU_ACCESS_WRITE, 0), 2),
       E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both capabilities are set for every row, so a row that switches one off cannot influence the
    // rows after it.
    winsim::setNV12SharingSupported(dev_.device.Get(), c.nv12Sharing);
    winsim::setDynamicNV12Supported(dev_.device.Get(), c.dynamicNV12);
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(c.expected, dev_.device->CreateTexture2D(&c.desc, nullptr, t.GetAddressOf()));
    // A refused creation has to leave the pointer null, and a successful one has to fill it.
    EXPECT_EQ(SUCCEEDED(c.expected), t != nullptr);
  }
  {
    ComPtr<ID3D11Texture2D> chain;
    const D3D11_TEXTURE2D_DESC all = mips(texDesc(64, 32, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, srv, 0, 0), 0);
    ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&all, nullptr, chain.GetAddressOf()));
    // GetDesc reports the resolved number of levels, not the 0 that was passed in to ask for the
    // whole chain.
    D3D11_TEXTURE2D_DESC got;
    chain->GetDesc(&got);
    EXPECT_EQ(7u, got.MipLevels);  // 64x32 down to 1x1
  }
  // NV12 views: luma R8 and chroma R8G8 only.
  const D3D11_TEXTURE2D_DESC nv12 = texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, srv, 0, 0);
  ComPtr<ID3D11Texture2D> t;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&nv12, nullptr, t.GetAddressOf()));
  for (auto f : {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM}) {
    // The braces zero MostDetailedMip, so the view begins at the top level. The format is what
    // selects the plane of the NV12 texture, and a four-channel format matches neither plane.
    D3D11_SHADER_RESOURCE_VIEW_DESC v = {};
    v.Format = f;
    v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    v.Texture2D.MipLevels = 1;
    ComPtr<ID3D11ShaderResourceView> view;
    EXPECT_EQ(f == DXGI_FORMAT_B8G8R8A8_UNORM ? E_INVALIDARG : S_OK,
              dev_.device->CreateShaderResourceView(t.Get(), &v, view.GetAddressOf()));
  }
}

// Follows a dynamic NV12 texture through map, write and unmap, and checks that rows are spaced by
// the pitch and not by the width. After that come the maps that have to be refused.
TEST_F(Win32Sim, MappingGivesRealMemoryWithADriverPitch) {
  // Refused on purpose below.
  winsim::expectViolation("map-twice");
  winsim::expectViolation("map-type");

  // A pitch wider than the row exposes code that assumes tightly packed rows: here a row holds 100
  // bytes of pixels but the next one starts 320 bytes later.
  winsim::setRowPitch(256, 64);
  const D3D11_TEXTURE2D_DESC d = texDesc(100, 10, DXGI_FORMAT_NV12, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE,
                                         D3D11_CPU_ACCESS_WRITE, 0);
  ComPtr<ID3D11Texture2D> t;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&d, nullptr, t.GetAddressOf()));
  D3D11_MAPPED_SUBRESOURCE m;
  ASSERT_EQ(S_OK, dev_.context->Map(t.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &m));
  EXPECT_EQ(320u, m.RowPitch);  // 100 rounded to 256, plus 64
  // The 10 luma rows are followed by 5 rows of interleaved chroma at the same pitch, so one
  // mapping covers 15 rows, or 4800 bytes.
  EXPECT_EQ(320u * 15u, m.DepthPitch);
  // Writes the padding as well as the pixels. The last byte lies beyond the 100 used bytes of the
  // final chroma row, and finding it again after Unmap shows that the whole range was backed by
  // memory.
  std::memset(m.pData, 0x42, m.DepthPitch);
  // A separate struct keeps the refused call away from m, which describes the mapping that is
  // still open.
  D3D11_MAPPED_SUBRESOURCE again;
  EXPECT_EQ(E_INVALIDARG, dev_.context->Map(t.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &again));  // already mapped
  dev_.context->Unmap(t.Get(), 0);
  EXPECT_EQ(0x42, winsim::textureMemory(t.Get()).bytes.back());
  // Map kinds must match the usage.
  EXPECT_EQ(E_INVALIDARG, dev_.context->Map(t.Get(), 0, D3D11_MAP_READ, 0, &m));
  // WRITE_DISCARD is for dynamic textures. One with default usage has no CPU access, so the same
  // call is refused here although the texture is not mapped.
  const D3D11_TEXTURE2D_DESC def = texDesc(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0);
  ComPtr<ID3D11Texture2D> plain;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&def, nullptr, plain.GetAddressOf()));
  EXPECT_EQ(E_INVALIDARG, dev_.context->Map(plain.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &m));
}

// Moves one slice of a decoder's NV12 array into a texture of another device. A direct copy
// between the devices is dropped, while the engine's frame manages it through the shared flag on
// the destination. Reading back to caller memory and two refusals follow.
TEST_F(Win32Sim, SharedTexturesCarryPixelsAcrossDevices) {
  // Refused on purpose below.
  winsim::expectViolation("cross-device-use");
  winsim::expectViolation("shared-handle-flags");

  // Set on the fixture's device because that is where the shared NV12 destination is created. The
  // decoder's array has no sharing flag and does not depend on this.
  winsim::setNV12SharingSupported(dev_.device.Get(), true);
  Device decoder = makeD3D11Device();
  const D3D11_TEXTURE2D_DESC src = texDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0, 4);
  ComPtr<ID3D11Texture2D> frames;
  ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&src, nullptr, frames.GetAddressOf()));
  // For 64x32 the luma plane has 64 * 32 = 2048 bytes. The chroma plane has 16 rows of 32 two-byte
  // pairs, 1024 bytes in all.
  std::vector<uint8_t> luma(64 * 32), chroma(64 * 16);
  // Luma counts up and chroma counts down, so swapped planes would be noticed. The values wrap at
  // 256, which means rows repeat every four lines.
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(i);
  for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = uint8_t(255 - i);
  // Only slice 2 is written, first its luma plane and then its chroma plane, so a copy from
  // another slice would not match the patterns.
  ASSERT_TRUE(winsim::writeTexturePlane(frames.Get(), 2, 0, luma.data(), 64));
  ASSERT_TRUE(winsim::writeTexturePlane(frames.Get(), 2, 1, chroma.data(), 64));

  const D3D11_TEXTURE2D_DESC dst = texDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0,
                                           D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> shared;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&dst, nullptr, shared.GetAddressOf()));

  // Wraps slice 2 of the array. The 118 given here is what hwFormat() returns below, while 23 is
  // the frame's own answer to format().
  auto frame = TxD3D11VideoBuffer::create(frames.Get(), 2, 0, 0, 118);
  ASSERT_TRUE(frame);
  EXPECT_EQ(23, frame->format());
  EXPECT_EQ(118, frame->hwFormat());
  // A copy on the decoder's context straight into the other device's texture is invalid: the
  // runtime drops it, the memory stays as it was.
  decoder.context->CopySubresourceRegion(shared.Get(), 0, 0, 0, 0, frames.Get(), 2, nullptr);
  // A dropped call returns no error, as CopySubresourceRegion has no result. The counters and the
  // untouched memory are the evidence: byte 5 would have become 5 if the luma had arrived.
  EXPECT_EQ(1, winsim::ignoredCallCount(decoder.context.Get()));
  EXPECT_EQ(0, winsim::copyCount(decoder.context.Get()));
  EXPECT_EQ(0, winsim::textureMemory(shared.Get()).bytes[5]);

  // The array has room for four planes, but a single NV12 texture holds both luma and chroma, so
  // one entry is enough.
  ID3D11Texture2D* targets[4] = {shared.Get(), nullptr, nullptr, nullptr};
  ASSERT_TRUE(frame->copyToTextures(targets));
  // One copy on the decoder's context moves both planes, since they belong to the same
  // subresource.
  EXPECT_EQ(1, winsim::copyCount(decoder.context.Get()));
  const winsim::TextureMemory m = winsim::textureMemory(shared.Get());
  // Compared row by row because the texture's pitch may be larger than 64. Chroma starts right
  // after the 32 luma rows, so its row y is found at row 32 + y.
  for (UINT y = 0; y < 32; ++y) ASSERT_EQ(0, std::memcmp(&luma[y * 64], &m.bytes[y * m.rowPitch], 64)) << y;
  for (UINT y = 0; y < 16; ++y)
    ASSERT_EQ(0, std::memcmp(&chroma[y * 64], &m.bytes[(32 + y) * m.rowPitch], 64)) << y;

  // Read back into caller planes with strides of the caller's choosing.
  std::vector<uint8_t> y(70 * 32), uv(70 * 16);
  uint8_t* planes[4] = {y.data(), uv.data(), nullptr, nullptr};
  int strides[4] = {70, 70, 0, 0};
  ASSERT_TRUE(frame->copyToPlanes(planes, strides));
  // The last row is the most telling one, because a wrong stride adds up with every row: row 31
  // starts at byte 1984 in the source and at byte 2170 in the destination.
  EXPECT_EQ(0, std::memcmp(&luma[31 * 64], &y[31 * 70], 64));
  EXPECT_EQ(0, std::memcmp(&chroma[15 * 64], &uv[15 * 70], 64));

  // A texture made without the shared flag has no handle to open.
  const D3D11_TEXTURE2D_DESC unshared = texDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0);
  ComPtr<ID3D11Texture2D> plain;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&unshared, nullptr, plain.GetAddressOf()));
  targets[0] = plain.Get();
  EXPECT_FALSE(frame->copyToTextures(targets));
  // Nor is a frame made from a slice the texture lacks.
  EXPECT_FALSE(TxD3D11VideoBuffer::create(frames.Get(), 4));
}

// A device's GPU runs the work its calls ask for later than the calls. Facts followed:
// ID3D11DeviceContext::GetData (an event query is signalled once the GPU finished the commands
// issued before End; S_FALSE until then); ID3D11DeviceContext::Map (the CPU waits for the GPU work
// on the resource, or with D3D11_MAP_FLAG_DO_NOT_WAIT gets DXGI_ERROR_WAS_STILL_DRAWING); a device's
// commands run in the order issued, another device sees shared memory only as far as the work on
// it completed.
TEST_F(Win32Sim, GpuWorkCompletesAfterItsDelayOrAtASyncPoint) {
  winsim::setGpuDelay(60000);  // nothing completes by time alone within the test
  Device decoder = makeD3D11Device();
  const D3D11_TEXTURE2D_DESC shared = texDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                              D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED);
  // Two textures on two devices over the same memory: picture belongs to the decoder, and opened
  // is the fixture device's access to it.
  ComPtr<ID3D11Texture2D> picture, opened;
  ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&shared, nullptr, picture.GetAddressOf()));
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  ASSERT_EQ(S_OK, picture.As(&resource));
  // This kind of handle is not an NT handle and is not closed with CloseHandle. TearDown still
  // expects no open handles after this test.
  ASSERT_EQ(S_OK, resource->GetSharedHandle(&handle));
  ASSERT_EQ(S_OK, dev_.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                                  reinterpret_cast<void**>(opened.GetAddressOf())));
  const D3D11_TEXTURE2D_DESC read = texDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0,
                                            D3D11_CPU_ACCESS_READ, 0);
  // The first byte of `from` as `device` copies and reads it back.
  auto firstByte = [&](const Device& device, ID3D11Texture2D* from, UINT mapFlags, HRESULT* hr) -> int {
    // A new staging texture for each call, so bytes from an earlier read cannot be mistaken for
    // the result of this one.
    ComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(S_OK, device.device->CreateTexture2D(&read, nullptr, staging.GetAddressOf()));
    // The copy joins the queue of the chosen device, and the Map below therefore waits, or
    // declines to wait, for that device's work.
    device.context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, from, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE m{};
    *hr = device.context->Map(staging.Get(), 0, D3D11_MAP_READ, mapFlags, &m);
    // A byte lies between 0 and 255, so -1 keeps a failed map apart from a pixel that is really
    // zero.
    if (FAILED(*hr)) return -1;
    const int b = static_cast<const uint8_t*>(m.pData)[0];
    device.context->Unmap(staging.Get(), 0);
    return b;
  };
  const std::vector<uint8_t> bright(8 * 4 * 4, 0xAA);
  ASSERT_TRUE(winsim::writeTexturePlane(picture.Get(), 0, 0, bright.data(), 8 * 4));  // the decoder's GPU work
  HRESULT hr = S_OK;
  // Map waits for the reading device's own copy but knows nothing of the decoder's pending write,
  // so the copy picks up the old content, which is 0.
  EXPECT_EQ(0, firstByte(dev_, opened.Get(), 0, &hr)) << "another device reads before the work completed";
  ComPtr<ID3D11Query> query;
  const D3D11_QUERY_DESC event = {D3D11_QUERY_EVENT, 0};
  ASSERT_EQ(S_OK, decoder.device->CreateQuery(&event, query.GetAddressOf()));
  // Issued after the write, so the query can be signalled only once that write has completed.
  decoder.context->End(query.Get());
  BOOL done = FALSE;
  // S_FALSE counts as success for the SUCCEEDED macro, so the test compares the exact code to tell
  // pending from done.
  EXPECT_EQ(S_FALSE, decoder.context->GetData(query.Get(), &done, sizeof(done), 0));
  // The call that does not wait has to come first. The blocking read after it finishes the queued
  // work, and from then on there would be nothing left to report as still drawing.
  EXPECT_EQ(-1, firstByte(decoder, picture.Get(), D3D11_MAP_FLAG_DO_NOT_WAIT, &hr));
  EXPECT_EQ(DXGI_ERROR_WAS_STILL_DRAWING, hr);
  EXPECT_EQ(0xAA, firstByte(decoder, picture.Get(), 0, &hr)) << "the device's own work runs in order; Map waits";
  // The blocking Map waited for a copy issued after End, and commands run in order, so the query
  // must be complete by now.
  EXPECT_EQ(S_OK, decoder.context->GetData(query.Get(), &done, sizeof(done), 0));
  EXPECT_EQ(TRUE, done);
  EXPECT_EQ(0xAA, firstByte(dev_, opened.Get(), 0, &hr)) << "completed work shows on every device";

  // Without a delay the same cross-device read that returned 0 above sees the new value straight
  // away, with no query and no blocking map on the decoder in between.
  winsim::setGpuDelay(0);  // work completes at once
  const std::vector<uint8_t> dark(8 * 4 * 4, 0x11);
  ASSERT_TRUE(winsim::writeTexturePlane(picture.Get(), 0, 0, dark.data(), 8 * 4));
  EXPECT_EQ(0x11, firstByte(dev_, opened.Get(), 0, &hr));
}

// A keyed mutex hands a shared resource from one device to another (IDXGIKeyedMutex::AcquireSync,
// ReleaseSync: a release with a key lets an acquire with that key through, the acquiring device
// then sees the releasing device's work on the resource; an acquire whose key was not released
// times out with WAIT_TIMEOUT; releasing a mutex not held is DXGI_ERROR_INVALID_CALL).
TEST_F(Win32Sim, AKeyedMutexHandsTheProducersFinishedWorkToTheReader) {
  winsim::setGpuDelay(60000);  // only the hand-off completes the work within the test
  Device decoder = makeD3D11Device();
  const D3D11_TEXTURE2D_DESC keyed = texDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                             D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  ComPtr<ID3D11Texture2D> picture, opened;
  ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&keyed, nullptr, picture.GetAddressOf()));
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  ASSERT_EQ(S_OK, picture.As(&resource));
  ASSERT_EQ(S_OK, resource->GetSharedHandle(&handle));
  ASSERT_EQ(S_OK, dev_.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                                  reinterpret_cast<void**>(opened.GetAddressOf())));
  // Two interfaces, one per device, to the mutex of the same shared resource. What one side
  // releases, the other side can acquire.
  ComPtr<IDXGIKeyedMutex> producer, reader;
  ASSERT_EQ(S_OK, picture.As(&producer));
  ASSERT_EQ(S_OK, opened.As(&reader));

  // Acquires the mutex with key 0, which makes the decoder the holder while it writes. The
  // reader's attempts below depend on that.
  ASSERT_TRUE(ostrel::waitForGpu(ostrel::GpuHandoff::KeyedMutex, producer.Get(), 0));  // made released, key 0
  const std::vector<uint8_t> bright(8 * 4 * 4, 0xAA);
  ASSERT_TRUE(winsim::writeTexturePlane(picture.Get(), 0, 0, bright.data(), 8 * 4));
  // The timeout of 0 makes the call answer at once, so the expected refusal does not hang the
  // test.
  EXPECT_EQ(WAIT_TIMEOUT, reader->AcquireSync(1, 0)) << "the producer still holds it";
  // The reader's acquire timed out, so it holds nothing that it could release.
  EXPECT_EQ(DXGI_ERROR_INVALID_CALL, reader->ReleaseSync(0));
  // Releases with key 1, which is the key the reader has to ask for. Asking for key 2 still times
  // out, although nobody holds the mutex at that moment.
  ASSERT_TRUE(ostrel::handOverGpu(producer.Get(), 1));
  EXPECT_EQ(WAIT_TIMEOUT, reader->AcquireSync(2, 0)) << "released for key 1 only";
  ASSERT_TRUE(ostrel::waitForGpu(ostrel::GpuHandoff::KeyedMutex, reader.Get(), 1));

  const D3D11_TEXTURE2D_DESC read = texDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0,
                                            D3D11_CPU_ACCESS_READ, 0);
  ComPtr<ID3D11Texture2D> staging;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&read, nullptr, staging.GetAddressOf()));
  // The delay set at the start is still in force, so only the hand-over can explain why this copy
  // finds the decoder's pixels. In the delay test above, the same kind of read without it gave 0.
  dev_.context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, opened.Get(), 0, nullptr);
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_EQ(S_OK, dev_.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m));
  EXPECT_EQ(0xAA, static_cast<const uint8_t*>(m.pData)[0]) << "the reader sees the producer's work";
  dev_.context->Unmap(staging.Get(), 0);
  // Passes the mutex back under key 0, the key with which the producer acquires next.
  EXPECT_TRUE(ostrel::handOverGpu(reader.Get(), 0));

  // A reader waiting on another thread goes on once the producer releases the key it waits for.
  ASSERT_EQ(S_OK, producer->AcquireSync(0, 0));
  // The order in which the threads get going does not matter. If the acquire comes first it blocks
  // until key 1 is released, and if the release comes first the acquire goes straight through.
  std::thread waiting([&] {
    EXPECT_EQ(S_OK, reader->AcquireSync(1, INFINITE));
    EXPECT_EQ(S_OK, reader->ReleaseSync(0));
  });
  EXPECT_TRUE(ostrel::handOverGpu(producer.Get(), 1));
  waiting.join();
  // The join guarantees that the other thread has already released key 0, so a timeout of 0 is
  // enough here.
  EXPECT_EQ(S_OK, producer->AcquireSync(0, 0));

  // A texture made without the flag has no keyed mutex.
  const D3D11_TEXTURE2D_DESC plain = texDesc(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                             D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> unkeyed;
  ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&plain, nullptr, unkeyed.GetAddressOf()));
  ComPtr<IDXGIKeyedMutex> none;
  EXPECT_EQ(E_NOINTERFACE, unkeyed.As(&none));
}

// Shares a decoder's array through NT handles and checks who may open them, with which call, and
// for how long. Each handle created has to be closed before the end, because TearDown counts the
// ones left open.
TEST_F(Win32Sim, NtHandlesOpenOnTheSameAdapterOnlyAndStayOpenUntilClosed) {
  // Refused on purpose below.
  winsim::expectViolation("shared-handle-flags");
  winsim::expectViolation("shared-handle-access");
  winsim::expectViolation("nt-handle-adapter");
  winsim::expectViolation("shared-handle-invalid");

  // The same description is given to the fixture's device and to the decoder, so the two share a
  // LUID. The third device keeps its default adapter and stands for a different GPU.
  winsim::AdapterDesc gpu;
  gpu.luid = {0x77, 1};
  gpu.extendedNV12SharedTextureSupported = true;
  winsim::setAdapter(dev_.device.Get(), gpu);
  Device decoder = makeD3D11Device();
  winsim::setAdapter(decoder.device.Get(), gpu);
  Device elsewhere = makeD3D11Device();  // the default adapter, another LUID

  const D3D11_TEXTURE2D_DESC nt =
      texDesc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0,
              D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE, 4);
  ComPtr<ID3D11Texture2D> frames;
  ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&nt, nullptr, frames.GetAddressOf()));
  std::vector<uint8_t> luma(64 * 32, 0x51);
  ASSERT_TRUE(winsim::writeTexturePlane(frames.Get(), 2, 0, luma.data(), 64));
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(S_OK, frames.As(&res));
  HANDLE legacy = nullptr;
  EXPECT_EQ(DXGI_ERROR_INVALID_CALL, res->GetSharedHandle(&legacy));  // NT sharing only
  HANDLE a = nullptr, b = nullptr;
  // An access mask of 0 asks for no rights at all and is refused. The two calls that follow ask
  // for read access.
  EXPECT_EQ(E_INVALIDARG, res->CreateSharedHandle(nullptr, 0, nullptr, &a));
  ASSERT_EQ(S_OK, res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &a));
  ASSERT_EQ(S_OK, res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &b));
  EXPECT_NE(a, b);  // a new handle each time
  EXPECT_EQ(2, winsim::openHandleCount());

  // OpenSharedResource1 was introduced with ID3D11Device1, and ID3D11Device3 inherits it.
  ComPtr<ID3D11Device3> dev3, far3;
  ASSERT_EQ(S_OK, dev_.device.As(&dev3));
  ASSERT_EQ(S_OK, elsewhere.device.As(&far3));
  ComPtr<ID3D11Texture2D> opened;
  // The handle itself is good, as the later call shows. This device is refused because it sits on
  // another adapter.
  EXPECT_EQ(E_INVALIDARG, far3->OpenSharedResource1(a, __uuidof(ID3D11Texture2D),
                                                    reinterpret_cast<void**>(opened.GetAddressOf())));
  // The older OpenSharedResource does not take NT handles, even on the right adapter. Both refused
  // calls leave opened empty, so the next one can write to its address without losing a reference.
  EXPECT_EQ(E_INVALIDARG, dev_.device->OpenSharedResource(a, __uuidof(ID3D11Texture2D),
                                                          reinterpret_cast<void**>(opened.GetAddressOf())));
  ASSERT_EQ(S_OK, dev3->OpenSharedResource1(a, __uuidof(ID3D11Texture2D),
                                            reinterpret_cast<void**>(opened.GetAddressOf())));
  const winsim::TextureMemory m = winsim::textureMemory(opened.Get());
  // The index leads to the last luma byte of slice 2: two whole slices, then 31 rows, then 63
  // bytes. Reaching the written 0x51 there needs both the slice pitch and the row pitch.
  EXPECT_EQ(0x51, m.bytes[2 * m.slicePitch + 31 * m.rowPitch + 63]);  // the decoder's memory

  // An open handle keeps the memory alive; a closed one opens nothing and closes only once.
  res.Reset();
  frames.Reset();
  ComPtr<ID3D11Texture2D> again;
  EXPECT_EQ(S_OK, dev3->OpenSharedResource1(b, __uuidof(ID3D11Texture2D),
                                            reinterpret_cast<void**>(again.GetAddressOf())));
  EXPECT_TRUE(CloseHandle(a));
  // The first call ended this handle. The second handle, b, is independent of it and still opens
  // the texture below.
  EXPECT_FALSE(CloseHandle(a));
  // At this point again holds the texture opened through b, so that reference is released before
  // the call writes to the pointer. The refusal leaves it empty, which is why plain GetAddressOf
  // is enough in the next call.
  EXPECT_EQ(E_INVALIDARG, dev3->OpenSharedResource1(a, __uuidof(ID3D11Texture2D),
                                                    reinterpret_cast<void**>(again.ReleaseAndGetAddressOf())));
  // The fault is registered under the interface that declares the method, although the call is
  // made through ID3D11Device3.
  winsim::failCall("ID3D11Device1::OpenSharedResource1", E_OUTOFMEMORY);
  EXPECT_EQ(E_OUTOFMEMORY, dev3->OpenSharedResource1(b, __uuidof(ID3D11Texture2D),
                                                     reinterpret_cast<void**>(again.GetAddressOf())));
  // An injected failure leaves the handle open, so the count stays at 1. The fault is used up by
  // one call, and the second attempt really closes the handle, as TearDown requires.
  winsim::failCall("CloseHandle", E_FAIL);
  EXPECT_FALSE(CloseHandle(b));
  EXPECT_EQ(1, winsim::openHandleCount());
  EXPECT_TRUE(CloseHandle(b));
}

// Checks the means by which other tests provoke failures: faults that last for a number of calls,
// faults that last until cleared, and device removal. Event queries and feature reports are
// checked on new devices, as the fixture's own has been removed by then.
TEST_F(Win32Sim, InjectedFaultsAndRemovedDevices) {
  // Constant buffer sizes have to be multiples of 16, so this is the smallest valid one.
  const D3D11_BUFFER_DESC b = {16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  ComPtr<ID3D11Buffer> buf;
  // The count of 2 makes exactly the next two calls fail. The third reaches the real
  // implementation and succeeds, and the fault counter stays at 2.
  winsim::failCall("ID3D11Device::CreateBuffer", E_OUTOFMEMORY, 2);
  EXPECT_EQ(E_OUTOFMEMORY, dev_.device->CreateBuffer(&b, nullptr, buf.GetAddressOf()));
  EXPECT_EQ(E_OUTOFMEMORY, dev_.device->CreateBuffer(&b, nullptr, buf.GetAddressOf()));
  EXPECT_EQ(S_OK, dev_.device->CreateBuffer(&b, nullptr, buf.GetAddressOf()));
  EXPECT_EQ(2, winsim::faultsDelivered("ID3D11Device::CreateBuffer"));
  // This fault has no count and is returned until clearFaults. It also takes the place of the
  // ordinary answer: the buffer has default usage, so WRITE_DISCARD could not have mapped it
  // anyway.
  winsim::failAlways("ID3D11DeviceContext::Map", DXGI_ERROR_WAS_STILL_DRAWING);
  D3D11_MAPPED_SUBRESOURCE m;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(DXGI_ERROR_WAS_STILL_DRAWING, dev_.context->Map(buf.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &m));
  winsim::clearFaults();

  EXPECT_EQ(S_OK, dev_.device->GetDeviceRemovedReason());
  // Only the reasons the runtime documents; anything else leaves the device as it was.
  for (HRESULT undocumented : {S_OK, E_FAIL, E_OUTOFMEMORY, DXGI_ERROR_WAS_STILL_DRAWING, DXGI_ERROR_UNSUPPORTED}) {
    EXPECT_FALSE(winsim::removeDevice(dev_.device.Get(), undocumented)) << std::hex << undocumented;
    EXPECT_EQ(S_OK, dev_.device->GetDeviceRemovedReason());
  }
  for (HRESULT reason : {DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_RESET, DXGI_ERROR_DRIVER_INTERNAL_ERROR,
                         DXGI_ERROR_INVALID_CALL}) {
    // Each reason gets a device of its own, because a removed device does not recover and could
    // not show a second reason. The fixture's device is left for the last case.
    Device removed = makeD3D11Device();
    EXPECT_TRUE(winsim::removeDevice(removed.device.Get(), reason));
    EXPECT_EQ(reason, removed.device->GetDeviceRemovedReason());
  }
  EXPECT_TRUE(winsim::removeDevice(dev_.device.Get(), DXGI_ERROR_DEVICE_HUNG));
  EXPECT_EQ(DXGI_ERROR_DEVICE_HUNG, dev_.device->GetDeviceRemovedReason());
  const D3D11_TEXTURE2D_DESC t = texDesc(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0);
  ComPtr<ID3D11Texture2D> tex;
  // Calls on a removed device report the general DEVICE_REMOVED code. The particular reason, here
  // DEVICE_HUNG, comes from GetDeviceRemovedReason.
  EXPECT_EQ(DXGI_ERROR_DEVICE_REMOVED, dev_.device->CreateTexture2D(&t, nullptr, tex.GetAddressOf()));
  // Here buf still holds the buffer made by the third call above, so its reference is released
  // before the pointer is written.
  EXPECT_EQ(DXGI_ERROR_DEVICE_REMOVED, dev_.device->CreateBuffer(&b, nullptr, buf.ReleaseAndGetAddressOf()));

  // An event query is signalled once its End has been issued.
  Device fresh = makeD3D11Device();
  const D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
  ComPtr<ID3D11Query> query;
  ASSERT_EQ(S_OK, fresh.device->CreateQuery(&qd, query.GetAddressOf()));
  BOOL done = FALSE;
  EXPECT_EQ(S_FALSE, fresh.context->GetData(query.Get(), &done, sizeof(done), 0));
  fresh.context->End(query.Get());
  EXPECT_EQ(S_OK, fresh.context->GetData(query.Get(), &done, sizeof(done), 0));
  EXPECT_TRUE(done);

  // Feature support follows the chosen adapter.
  Device other = makeD3D11Device();
  winsim::setNV12SharingSupported(other.device.Get(), false);
  // Starts as TRUE so that reading FALSE afterwards proves that the call wrote the answer. The
  // second query turns it round again.
  D3D11_FEATURE_DATA_D3D11_OPTIONS4 o4 = {TRUE};
  ASSERT_EQ(S_OK, other.device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS4, &o4, sizeof(o4)));
  EXPECT_FALSE(o4.ExtendedNV12SharedTextureSupported);
  winsim::setNV12SharingSupported(other.device.Get(), true);
  ASSERT_EQ(S_OK, other.device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS4, &o4, sizeof(o4)));
  EXPECT_TRUE(o4.ExtendedNV12SharedTextureSupported);
  // The size has to match the structure that belongs to the feature, so a size of 1 is refused.
  EXPECT_EQ(E_INVALIDARG, other.device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS4, &o4, 1));
}

// An immediate context driven from two threads at once is a fault unless its multithread
// protection is on; the protection is one setting per device, reached from the device or the context.
TEST_F(Win32Sim, ImmediateContextUsedFromTwoThreadsNeedsItsProtection) {
  winsim::expectViolation("context-threading");  // provoked on purpose below
  // The same setting reached from both sides: it is switched on through the device below and read
  // through the context.
  ComPtr<ID3D11Multithread> fromDevice, fromContext;
  ASSERT_EQ(S_OK, dev_.device->QueryInterface(__uuidof(ID3D11Multithread),
                                              reinterpret_cast<void**>(fromDevice.GetAddressOf())));
  ASSERT_EQ(S_OK, dev_.context->QueryInterface(__uuidof(ID3D11Multithread),
                                               reinterpret_cast<void**>(fromContext.GetAddressOf())));
  EXPECT_FALSE(fromContext->GetMultithreadProtected());

  // Two threads flushing until the second one finds the first inside a call.
  const auto race = [&](bool untilCaught) {
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done.load()) dev_.context->Flush();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Makes at least 20000 flushes. With untilCaught set it goes on until an overlap has been
    // counted or five seconds have passed, so a machine that schedules the threads unluckily gets
    // more attempts but cannot hang the test.
    for (int i = 0; i < 20000 || (untilCaught && winsim::unprotectedConcurrentContextUses() == 0 &&
                                  std::chrono::steady_clock::now() < deadline);
         ++i)
      dev_.context->Flush();
    // The other thread uses done by reference and loops until it is set, so it must be told to
    // stop and joined before this lambda returns.
    done.store(true);
    other.join();
  };
  race(true);
  EXPECT_GT(winsim::unprotectedConcurrentContextUses(), 0);

  // Clears the overlaps counted in the first race, so the zero expected further down speaks for
  // the protected race alone.
  winsim::reset();
  // The return value is the previous setting, so FALSE here means that protection had been off
  // until this call.
  EXPECT_FALSE(fromDevice->SetMultithreadProtected(TRUE));
  EXPECT_TRUE(fromContext->GetMultithreadProtected());
  race(false);
  EXPECT_EQ(0, winsim::unprotectedConcurrentContextUses());
  // Enter/Leave nest with the calls of the same thread.
  fromContext->Enter();
  // The calling thread already holds the lock taken by Enter, and Flush takes it again. With a
  // lock that could not be taken twice by one thread, this line would hang.
  dev_.context->Flush();
  fromContext->Leave();
}

// The engine's frames turn the protection on for their device.
TEST_F(Win32Sim, AnEngineFrameProtectsItsDecodersContext) {
  ComPtr<ID3D11Texture2D> t;
  const D3D11_TEXTURE2D_DESC desc = texDesc(64, 64, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0);
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&desc, nullptr, t.GetAddressOf()));
  // The frame is not kept. Creating it is enough to switch the protection on, and the setting
  // remains on the device.
  ASSERT_TRUE(TxD3D11VideoBuffer::create(t.Get(), 0));
  ComPtr<ID3D11Multithread> mt;
  ASSERT_EQ(S_OK, dev_.context->QueryInterface(__uuidof(ID3D11Multithread), reinterpret_cast<void**>(mt.GetAddressOf())));
  EXPECT_TRUE(mt->GetMultithreadProtected());
}

// The process's driver profile (OVK_SIM_PROFILE unset: "desktop") decides what a new device
// offers; the seam changes it for one test and reset() gives the profile's values back.
TEST_F(Win32Sim, TheDriverProfileDecidesWhatTheDevicesOfferAndResetRestoresIt) {
  // The values expected below belong to this profile, so the test stops here when the process runs
  // under another one.
  ASSERT_EQ("desktop", winsim::profileName());
  auto nv12Sharing = [](ID3D11Device* d) {
    // Starts as FALSE, so a TRUE result can only have been written by the query.
    D3D11_FEATURE_DATA_D3D11_OPTIONS4 o4 = {FALSE};
    EXPECT_EQ(S_OK, d->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS4, &o4, sizeof(o4)));
    return o4.ExtendedNV12SharedTextureSupported == TRUE;
  };
  // A LUID is a plain struct without a comparison operator. A pair of its two halves can be
  // compared directly.
  auto luidOf = [](const winsim::AdapterDesc& a) { return std::make_pair(a.luid.LowPart, a.luid.HighPart); };
  // One adapter with NV12 sharing, GL on it too, both interop extensions, a few ms of GPU work.
  EXPECT_TRUE(nv12Sharing(makeD3D11Device().device.Get()));
  EXPECT_EQ(luidOf(winsim::defaultAdapter()), luidOf(winsim::glAdapter()));
  EXPECT_NE(std::string::npos, winsim::defaultWGLExtensions().find("WGL_NV_DX_interop2"));
  EXPECT_EQ(4, winsim::profileGpuDelayMs());

  // Begins as a copy of the current default and changes two things, the sharing capability and the
  // LUID, so a difference seen below comes from one of them.
  winsim::AdapterDesc other = winsim::defaultAdapter();
  other.extendedNV12SharedTextureSupported = false;
  other.luid = {0x5555, 0};
  winsim::setDefaultAdapter(other);
  winsim::setGLAdapter(other);
  // Asks a newly made device, because the default adapter decides what a device offers when it is
  // created.
  EXPECT_FALSE(nv12Sharing(makeD3D11Device().device.Get()));

  winsim::reset();
  EXPECT_TRUE(nv12Sharing(makeD3D11Device().device.Get()));
  EXPECT_EQ(luidOf(winsim::defaultAdapter()), luidOf(winsim::glAdapter()));
  // The equality above would also hold if both adapters had kept the changed LUID, so this line
  // rules that out.
  EXPECT_NE(0x5555u, winsim::glAdapter().luid.LowPart);
}

// A D3D11 child holds a reference to its device. The test gives up its own device references and
// shows that two textures keep the device usable until the second one is released.
TEST_F(Win32Sim, ChildrenKeepTheirDeviceUntilTheLastOneGoes) {
  const D3D11_TEXTURE2D_DESC d = texDesc(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0);
  ComPtr<ID3D11Texture2D> a, b;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&d, nullptr, a.GetAddressOf()));
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&d, nullptr, b.GetAddressOf()));
  // Kept for comparing addresses and not dereferenced. It owns no reference, so it does not
  // influence how long the device lives.
  ID3D11Device* const original = dev_.device.Get();
  // Bound pipeline state does not keep the device: it goes with the device's last reference.
  ComPtr<ID3D11ShaderResourceView> view;
  ASSERT_EQ(S_OK, dev_.device->CreateShaderResourceView(a.Get(), nullptr, view.GetAddressOf()));
  // Leaves the binding as the only remaining use of the view once the variable is reset. If bound
  // state kept the device alive, device and context would hold each other and TearDown would find
  // them both.
  dev_.context->PSSetShaderResources(0, 1, view.GetAddressOf());
  view.Reset();
  // Gives up the fixture's references to the device and its context. From here on the two textures
  // are what keeps them alive.
  dev_ = Device();

  for (ID3D11Texture2D* child : {a.Get(), b.Get()}) {
    ComPtr<ID3D11Device> device;
    child->GetDevice(device.GetAddressOf());
    ASSERT_EQ(original, device.Get());
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(context.GetAddressOf());
    ASSERT_TRUE(context);
    // Creating another texture shows that the device still works and is not merely still in
    // memory. The texture goes at the end of each round, so it does not affect the count taken
    // after the loop.
    ComPtr<ID3D11Texture2D> more;
    EXPECT_EQ(S_OK, device->CreateTexture2D(&d, nullptr, more.GetAddressOf()));
  }
  const long withDevice = winsim::liveObjectCount();
  a.Reset();
  // Exactly one object disappears: the device and its context remain because the second texture
  // still refers to them.
  EXPECT_EQ(withDevice - 1, winsim::liveObjectCount());
  ComPtr<ID3D11Device> still;
  b->GetDevice(still.GetAddressOf());
  EXPECT_EQ(original, still.Get());
  // This pointer is itself a reference to the device, so it has to go first for b to be the last
  // holder.
  still.Reset();
  b.Reset();  // the last child takes the device and its context along (the fixture checks)
}

// Reads chosen subresources of a mipped array back and identifies each by its fill value. Then it
// makes two copies that lie outside the source and have to be ignored.
TEST_F(Win32Sim, SubresourcesCountMipLevelsWithinEachSlice) {
  // Refused on purpose below.
  winsim::expectViolation("copy-box");
  winsim::expectViolation("copy-subresource");

  // Four slices of three levels; every subresource filled with its own number + 1.
  const UINT levels = 3, slices = 4;
  ComPtr<ID3D11Texture2D> t = mippedArray(dev_.device.Get(), 64, 32, levels, slices, 1);
  ASSERT_TRUE(t);

  // The size expected at a level is the top size halved once per level, so level 2 of a 64x32
  // texture is 16x8.
  struct Case {
    UINT level, slice;
    UINT width, height;
  };
  for (const Case& c : {Case{0, 0, 64, 32}, Case{1, 0, 32, 16}, Case{2, 1, 16, 8}, Case{0, 3, 64, 32}, Case{1, 2, 32, 16}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " slice " << c.slice);
    const UINT sub = D3D11CalcSubresource(c.level, c.slice, levels);
    // Subresources are numbered through all levels of a slice before the next slice begins. Level
    // 1 of slice 2 is 1 + 2 * 3 = 7, and its bytes hold 8.
    EXPECT_EQ(c.level + c.slice * levels, sub);
    // The staging texture has exactly the size of the level, since a copy without a box takes the
    // whole subresource.
    D3D11_TEXTURE2D_DESC sd = texDesc(c.width, c.height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0,
                                      D3D11_CPU_ACCESS_READ, 0);
    ComPtr<ID3D11Texture2D> staging;
    ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()));
    dev_.context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, t.Get(), sub, nullptr);
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(S_OK, dev_.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m));
    const auto* p = static_cast<const uint8_t*>(m.pData);
    EXPECT_EQ(uint8_t(sub + 1), p[0]);
    // The last pixel byte of the last row, found with the mapped pitch. For a 32x16 level that is
    // 15 * RowPitch + 127, so the full extent of the level must have been copied.
    EXPECT_EQ(uint8_t(sub + 1), p[size_t(c.height - 1) * m.RowPitch + c.width * 4 - 1]);
    dev_.context->Unmap(staging.Get(), 0);
  }
  // A level's own size bounds the copy; numbers past the last subresource are dropped.
  const int dropped = winsim::ignoredCallCount(dev_.context.Get());
  D3D11_TEXTURE2D_DESC big = texDesc(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
                                     0, 0);
  ComPtr<ID3D11Texture2D> top;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&big, nullptr, top.GetAddressOf()));
  // The fields are left, top, front, right, bottom and back. The box fits the destination's 64x32,
  // so the refusal below is due to the source level.
  const D3D11_BOX whole = {0, 0, 0, 64, 32, 1};
  winsim::expectViolation("copy-box");
  dev_.context->CopySubresourceRegion(top.Get(), 0, 0, 0, 0, t.Get(), 1, &whole);  // level 1 is 32 x 16
  // With 3 * 4 = 12 subresources the valid numbers run from 0 to 11, so this is the first one past
  // the end.
  dev_.context->CopySubresourceRegion(top.Get(), 0, 0, 0, 0, t.Get(), levels * slices, nullptr);
  // Compared with the count taken just before, so earlier dropped calls, if there were any, would
  // not disturb the result.
  EXPECT_EQ(dropped + 2, winsim::ignoredCallCount(dev_.context.Get()));
}

// Shows that a frame turns its slice number into a subresource number using the texture's mip
// count, both when it copies to memory and when it copies to another device's texture.
TEST_F(Win32Sim, FramesOfMippedArraysCopyTheTopLevelOfTheirSlice) {
  Device decoder = makeD3D11Device();
  const UINT levels = 2, slices = 3;
  ComPtr<ID3D11Texture2D> frames = mippedArray(decoder.device.Get(), 32, 16, levels, slices, 0x10);
  ASSERT_TRUE(frames);
  auto frame = TxD3D11VideoBuffer::create(frames.Get(), 1, 0, 0, 174);
  ASSERT_TRUE(frame);
  // The top level of slice 1 is subresource 0 + 1 * 2 = 2, filled with 0x12. Code that used the
  // slice number directly would read subresource 1, the second level of slice 0, and find 0x11.
  const uint8_t expected = uint8_t(0x10 + D3D11CalcSubresource(0, 1, levels));

  std::vector<uint8_t> pixels(32 * 4 * 16);
  uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {32 * 4, 0, 0, 0};
  ASSERT_TRUE(frame->copyToPlanes(planes, strides));
  // The first and last bytes stand for the whole picture, because the subresource is filled with
  // one value. The buffer is 32 * 4 * 16 = 2048 bytes without padding.
  EXPECT_EQ(expected, pixels.front());
  EXPECT_EQ(expected, pixels.back());

  const D3D11_TEXTURE2D_DESC dst = texDesc(32, 16, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                           D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED);
  ComPtr<ID3D11Texture2D> shared;
  ASSERT_EQ(S_OK, dev_.device->CreateTexture2D(&dst, nullptr, shared.GetAddressOf()));
  ID3D11Texture2D* targets[4] = {shared.Get(), nullptr, nullptr, nullptr};
  ASSERT_TRUE(frame->copyToTextures(targets));
  const winsim::TextureMemory m = winsim::textureMemory(shared.Get());
  EXPECT_EQ(expected, m.bytes[0]);
  // The last pixel byte again, this time at the destination's own pitch: row 15, byte 127.
  EXPECT_EQ(expected, m.bytes[15 * m.rowPitch + 32 * 4 - 1]);
}

// Compiles one source for several entry points and targets. Successful programs are offered to
// both shader stages of the device, and for failures the compiler's message is examined.
TEST_F(Win32Sim, CompilesHlslAndReportsTheCompilersText) {
  // Holds a vertex and a pixel entry point together, so the same text can be compiled for either
  // stage and the entry name decides which function is used.
  const std::string good = R"(
cbuffer ConstantBuffer : register(b0) { matrix mat; float4 opacity; };
struct VI { float2 p : POSITION; };
struct PI { float4 p : SV_POSITION; };
PI vs_main(VI i) { PI o; o.p = mul(mat, float4(i.p, 1.0, 1.0)); return o; }
Texture2D tex : register(t0);
SamplerState samp : register(s0);
float4 ps_main(PI i) : SV_TARGET { return tex.Sample(samp, i.p.xy) * opacity.r; }
)";
  // The text in errorContains is looked up for failing rows only, so successful rows can leave it
  // null.
  struct Case {
    std::string source;
    const char* entry;
    const char* target;
    HRESULT hr;
    const char* errorContains;
  };
  // In the third row ps_main itself is intact, but an error in any function of the source fails
  // the compilation. The last two rows use the good source and fail because of the entry name and
  // the target.
  const Case cases[] = {
      {good, "vs_main", "vs_5_0", S_OK, nullptr},
      {good, "ps_main", "ps_5_0", S_OK, nullptr},
      {good + "float4 broken() { return undefinedThing(1); }", "ps_main", "ps_5_0", E_FAIL,
       "'undefinedThing' : no matching overloaded function found"},
      {good, "main", "ps_5_0", E_FAIL, "entrypoint not found"},
      {good, "ps_main", "gs_5_0", E_FAIL, "invalid target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.target);
    ComPtr<ID3DBlob> code, errors;
    EXPECT_EQ(c.hr, D3DCompile(c.source.data(), c.source.size(), nullptr, nullptr, nullptr, c.entry, c.target,
                               D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code.GetAddressOf(), errors.GetAddressOf()));
    if (c.hr == S_OK) {
      ASSERT_TRUE(code);
      // The device takes the program for its own stage only.
      ComPtr<ID3D11VertexShader> vs;
      ComPtr<ID3D11PixelShader> ps;
      // Selects the expected results for the two creation calls below: a vertex program is
      // accepted by CreateVertexShader and refused by CreatePixelShader, and a pixel program the
      // other way round.
      const bool vertex = std::string(c.target) == "vs_5_0";
      EXPECT_EQ(vertex ? S_OK : E_INVALIDARG, dev_.device->CreateVertexShader(code->GetBufferPointer(),
                                                                             code->GetBufferSize(), nullptr,
                                                                             vs.GetAddressOf()));
      EXPECT_EQ(vertex ? E_INVALIDARG : S_OK, dev_.device->CreatePixelShader(code->GetBufferPointer(),
                                                                            code->GetBufferSize(), nullptr,
                                                                            ps.GetAddressOf()));
    } else {
      EXPECT_FALSE(code);
      // Stops the test here if there is no message, because the next line reads from the blob.
      ASSERT_TRUE(errors);
      // The message in the blob ends with a null character, so it can be read as a C string.
      const std::string text(static_cast<const char*>(errors->GetBufferPointer()));
      EXPECT_NE(std::string::npos, text.find(c.errorContains)) << text;
    }
  }
}

}  // namespace
