/*
 * Runs the D3D11 video renderer against winsim, a simulated Direct3D runtime that records draws,
 * textures and context calls and can be told to fail chosen calls. Frames carry a byte pattern
 * computed from position, go in through SetFrame and are drawn by pass(), after which the tests
 * read back the recorded draw, the texture memory and the log. Order matters: the renderer probes
 * its adapter on construction, so vendor and sharing settings must be in place before make(). The
 * winsim state is shared by the whole process, so the fixture resets it around each test, and
 * loops over cases clear the records or use a new device.
 */
#include <gtest/gtest.h>

#include <d3d11.h>
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <QMatrix4x4>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <ostrel/txd3d11videobuffer.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "directx11videorenderer.h"
#include "logcapture.h"
#include "formatonlyframe.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT kIntel = 0x8086;
constexpr UINT kAmd = 0x1002;

// Gives a byte that depends on plane, column and row, so swapped planes, shifted rows or a wrong
// pitch show up as mismatches. The sum wraps at 256: plane 1, x 10, y 3 gives 70 + 39 + 50 = 159,
// while plane 1, x 40, y 3 gives 369, stored as 113.
uint8_t sampleByte(int plane, int x, int y) { return uint8_t(x * 7 + y * 13 + plane * 50); }

// A software frame whose every plane byte is sampleByte(plane, column byte, row).
std::shared_ptr<TxSoftwareVideoBuffer> softwareFrame(int format, int w, int h) {
  auto f = TxSoftwareVideoBuffer::create(format, w, h);
  for (int p = 0; p < f->planeCount(); ++p) {
    const TxPixelFormatEx& fmt = f->pixelFormat();
    // The loops stop at bytesPerLine, while rows are spaced by planeStride, so padding at the end
    // of a row never gets the pattern.
    for (int y = 0; y < fmt.planeHeight(h, p); ++y)
      for (int x = 0; x < fmt.bytesPerLine(w, p); ++x) f->planeData(p)[y * f->planeStride(p) + x] = sampleByte(p, x, y);
  }
  return f;
}

// Mirrors the renderer's vertex layout and must change with it: seven floats, 28 bytes, with the
// texture coordinate at offset 8 and the colour at offset 16. BindsAndDrawsInItsOrder checks the
// same numbers on the input layout.
struct Vertex {
  float x, y, u, v, r, g, b;
};

// Reinterprets the vertex bytes recorded for a draw. The count is a whole-number division, so 112
// bytes give 4 vertices; memcpy avoids reading floats through a byte pointer.
std::vector<Vertex> verticesOf(const winsim::DrawCall& d) {
  std::vector<Vertex> v(d.vertexBytes.size() / sizeof(Vertex));
  std::memcpy(v.data(), d.vertexBytes.data(), v.size() * sizeof(Vertex));
  return v;
}

// Holds a device and its immediate context together, so that assigning an empty Device drops both
// references at once.
struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// Used for the renderer's device and for separate decoder devices. A failed creation is reported
// but doesn't stop the caller, because EXPECT is not fatal.
Device makeDevice() {
  Device d;
  EXPECT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                    nullptr, 0, D3D11_SDK_VERSION, d.device.GetAddressOf(), nullptr,
                                    d.context.GetAddressOf()));
  return d;
}

class D3D11Renderer : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::reset();
    // Taken before makeDevice(), so the fixture's own device and context are not part of the
    // baseline. ReleasesEveryObjectItCreated therefore expects baseline_ + 2.
    baseline_ = winsim::liveObjectCount();
    dev_ = makeDevice();
  }
  void TearDown() override {
    // Applies to every test of the fixture, not just the threaded one: no context may have been
    // used by two threads at once without protection.
    EXPECT_EQ(0, winsim::unprotectedConcurrentContextUses());
    winsim::reset();
  }

  std::unique_ptr<DirectX11VideoRenderer> make() {
    return std::make_unique<DirectX11VideoRenderer>(dev_.device.Get(), dev_.context.Get());
  }
  // Both settings are needed for the GPU copy; either one alone leaves the renderer on MemCopy.
  // Call this before make(), since the adapter is probed in the constructor.
  void intelWithNV12Sharing() {
    winsim::setVendorId(dev_.device.Get(), kIntel);
    winsim::setNV12SharingSupported(dev_.device.Get(), true);
  }
  // One render pass. The default 400 x 400 item is what the expected quad coordinates in the
  // geometry tests are worked out from.
  static void pass(DirectX11VideoRenderer& r, int w = 400, int h = 400) {
    r.SetViewportSize(w, h);
    r.Render();
  }
  // Returns the draws recorded on the fixture's context since the last clearRecords, so a test
  // that loops over cases has to clear them before it counts.
  std::vector<winsim::DrawCall> draws() { return winsim::draws(dev_.context.Get()); }

  // A decoder's NV12 texture on its own device, with recognisable planes.
  ComPtr<ID3D11Texture2D> decoderTexture(const Device& decoder, UINT w, UINT h) {
    D3D11_TEXTURE2D_DESC desc = {w, h, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(S_OK, decoder.device->CreateTexture2D(&desc, nullptr, t.GetAddressOf()));
    // Sized for the luma plane and reused for the chroma plane, which has the same w bytes per row
    // but half the rows.
    std::vector<uint8_t> plane(size_t(w) * h);
    for (int p = 0; p < 2; ++p) {
      // In NV12 the second plane interleaves two chroma bytes per 2 x 2 block, so a row is again w
      // bytes wide: 640 x 480 has 240 chroma rows of 640 bytes.
      for (UINT y = 0; y < (p ? h / 2 : h); ++y)
        for (UINT x = 0; x < w; ++x) plane[y * w + x] = sampleByte(p, int(x), int(y));
      EXPECT_TRUE(winsim::writeTexturePlane(t.Get(), 0, p, plane.data(), w));
    }
    return t;
  }

  // Checks that a texture holds the sampleByte pattern in each plane (rows at its own pitch).
  static void expectPattern(ID3D11Texture2D* texture, int planes, int rowBytes[], int rows[]) {
    // The planes of one texture lie one after the other at a common pitch, so plane 1 starts
    // rows[0] * rowPitch bytes in. With a pitch of 1472 and 720 luma rows that is byte 1059840.
    // The ASSERT inside leaves only this helper; the calling test goes on.
    const winsim::TextureMemory m = winsim::textureMemory(texture);
    size_t planeStart = 0;
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < rows[p]; ++y)
        for (int x = 0; x < rowBytes[p]; ++x)
          ASSERT_EQ(sampleByte(p, x, y), m.bytes[planeStart + size_t(y) * m.rowPitch + x])
              << "plane " << p << " x " << x << " y " << y << " pitch " << m.rowPitch;
      planeStart += size_t(m.rowPitch) * rows[0];
    }
  }

  Device dev_;
  long baseline_ = 0;
};

TEST_F(D3D11Renderer, FitsTheFrameIntoTheItemFromVertexBufferAndMatrix) {
  struct Case {
    int rotation;
    bool mirrored;
    float left, top, right, bottom;  // pixels of a 400 x 400 item, y down
    float u0, v0;                    // texture coordinate of vertex 0 (bottom left)
  };
  // 1280 x 720 scaled to a width of 400 is 225 high, and the margin of 87.5 is cut to 87, which
  // gives the band 87 to 312. At 90 and 270 degrees the band stands upright. Vertex 0 stays at the
  // bottom left of the quad; rotation and mirroring appear in its texture coordinate.
  const Case cases[] = {
      {0, false, 0, 87, 400, 312, 0, 1},
      {90, false, 87, 0, 312, 400, 1, 1},
      {180, false, 0, 87, 400, 312, 1, 0},
      {270, false, 87, 0, 312, 400, 0, 0},
      {0, true, 0, 87, 400, 312, 1, 1},
  };
  // The node's transform: item pixels (y down) to clip space.
  QMatrix4x4 projection;
  // Bottom is 400 and top is 0, which flips the axis: item row 0 lands on clip y +1, the upper
  // edge.
  projection.ortho(0, 400, 400, 0, -1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    SCOPED_TRACE(c.mirrored);
    // Drops the draws of the earlier cases; without it the check for exactly one draw would fail
    // from the second case on.
    winsim::clearRecords(dev_.context.Get());
    auto r = make();
    r->SetMatrix(projection);
    r->SetFrame(c.rotation, c.mirrored, softwareFrame(0, 1280, 720));
    pass(*r);
    const auto all = draws();
    ASSERT_EQ(1u, all.size());
    const winsim::DrawCall& d = all[0];
    ASSERT_EQ(4u, verticesOf(d).size());
    // 80 bytes are 20 floats: the 16 of the matrix followed by four more, of which the first is
    // the opacity.
    ASSERT_EQ(80u, d.vsConstantBytes.size());
    float m[16];
    std::memcpy(m, d.vsConstantBytes.data(), sizeof(m));
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (const Vertex& v : verticesOf(d)) {
      // mul(mat, float4(x, y, 1, 1)) with the buffer read as columns
      float clip[4];
      for (int row = 0; row < 4; ++row)
        clip[row] = m[0 * 4 + row] * v.x + m[1 * 4 + row] * v.y + m[2 * 4 + row] + m[3 * 4 + row];
      // Undoes the projection so the result can be compared in item pixels. For x = 87 the clip
      // value is 87 / 200 - 1 = -0.565, and (-0.565 + 1) * 200 is 87 again. The y line also flips
      // the axis back to pointing down.
      const float px = (clip[0] / clip[3] + 1.0f) * 200.0f;
      const float py = (1.0f - clip[1] / clip[3]) * 200.0f;
      minX = std::min(minX, px), maxX = std::max(maxX, px);
      minY = std::min(minY, py), maxY = std::max(maxY, py);
    }
    EXPECT_NEAR(c.left, minX, 0.01f);
    EXPECT_NEAR(c.right, maxX, 0.01f);
    EXPECT_NEAR(c.top, minY, 0.01f);
    EXPECT_NEAR(c.bottom, maxY, 0.01f);
    const Vertex v0 = verticesOf(d)[0];
    // The vertices hold whole item pixels, so they are compared exactly; the bounds above went
    // through the matrix and need a tolerance.
    EXPECT_EQ(c.left, v0.x);
    EXPECT_EQ(c.bottom, v0.y);
    EXPECT_EQ(c.u0, v0.u);
    EXPECT_EQ(c.v0, v0.v);
    EXPECT_EQ(1.0f, v0.b);  // the template's colour stays
  }
}

TEST_F(D3D11Renderer, RewritesTheQuadOnlyWhenTheItemSizeChanges) {
  auto r = make();
  auto frame = softwareFrame(0, 1280, 720);
  r->SetFrame(0, false, frame);
  pass(*r);
  const size_t texturesBefore = winsim::createdTextures(dev_.device.Get()).size();
  // Counts only updates of vertex buffers. Matrix and opacity changes write constant buffers,
  // which must not be mistaken for a rewrite of the quad.
  auto vertexWrites = [&] {
    int n = 0;
    for (const auto& u : winsim::bufferUpdates(dev_.context.Get())) n += u.bindFlags == D3D11_BIND_VERTEX_BUFFER;
    return n;
  };
  EXPECT_EQ(1, vertexWrites());
  r->SetFrame(0, false, softwareFrame(0, 1280, 720));  // new frame, same size
  // Changes the matrix and the opacity along with the frame object, so the second pass has new
  // constants and new pixels but the same geometry.
  QMatrix4x4 m;
  m.translate(1, 2);
  r->SetMatrix(m);
  r->SetOpacity(0.5f);
  pass(*r);
  EXPECT_EQ(1, vertexWrites());
  pass(*r, 800, 400);
  EXPECT_EQ(2, vertexWrites());
  // Neither the new frame of equal size nor the wider item may create a texture; the existing ones
  // are written again.
  EXPECT_EQ(texturesBefore, winsim::createdTextures(dev_.device.Get()).size());
  const auto last = draws().back();
  // At 800 x 400 the height is the limit: 400 * 1280 / 720 is 711, and the margin (800 - 711) / 2
  // = 44.5 is cut to 44.
  EXPECT_EQ(44.0f, verticesOf(last)[0].x);  // a 711 x 400 band centred in 800 x 400
  float constants[20];
  // The pixel stage sees the same 20 floats: the translation of the column-major matrix is at 12
  // and 13, and the opacity follows the matrix at 16.
  std::memcpy(constants, last.psConstantBytes.data(), sizeof(constants));
  EXPECT_EQ(1.0f, constants[12]);
  EXPECT_EQ(2.0f, constants[13]);
  EXPECT_EQ(0.5f, constants[16]);
  EXPECT_EQ(1.0f, constants[17]);
}

TEST_F(D3D11Renderer, FitsTheQuadAgainWhenTheFrameSizeChanges) {
  auto r = make();
  r->SetFrame(0, false, softwareFrame(0, 1280, 720));
  pass(*r);
  // Vertex 3 is the top left corner, so its y is the margin above the picture. The item size stays
  // 400 x 400 throughout, which leaves the frame size as the only reason to refit.
  EXPECT_EQ(87.0f, verticesOf(draws().back())[3].y);  // 16:9 in 400 x 400
  r->SetFrame(0, false, softwareFrame(0, 640, 640));
  pass(*r);
  EXPECT_EQ(0.0f, verticesOf(draws().back())[3].y);  // square: the whole item
  EXPECT_EQ(0.0f, verticesOf(draws().back())[3].x);
}

TEST_F(D3D11Renderer, ChoosesTheCopyType) {
  using CT = DirectX11VideoRenderer::CopyType;
  struct Case {
    int hwFormat;
    UINT vendor;
    bool nv12Bit;
    CT expected;
  };
  // HWCopy needs three things together: hardware format 118 or 174, the Intel vendor id and the
  // NV12 sharing bit. The table takes away one at a time, and each of those rows must give
  // MemCopy.
  const Case cases[] = {
      {-1, kIntel, true, CT::MemCopy},  {53, kIntel, true, CT::MemCopy},  {118, kIntel, true, CT::HWCopy},
      {174, kIntel, true, CT::HWCopy},  {118, kAmd, true, CT::MemCopy},   {174, kAmd, true, CT::MemCopy},
      {174, kIntel, false, CT::MemCopy}, {118, kIntel, false, CT::MemCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hwFormat << " " << std::hex << c.vendor << " " << c.nv12Bit);
    winsim::setVendorId(dev_.device.Get(), c.vendor);
    winsim::setNV12SharingSupported(dev_.device.Get(), c.nv12Bit);
    auto r = make();
    EXPECT_EQ(c.vendor == kIntel && c.nv12Bit, r->IsNV12SharingSupported());
    // UpdateFrameInfo alone settles the copy type, so no pass is made and no pixels are needed.
    EXPECT_TRUE(r->UpdateFrameInfo(std::make_shared<ovktest::FormatOnlyFrame>(640, 480, 23, c.hwFormat)));
    EXPECT_EQ(c.expected, r->GetCopyType());
  }
}

TEST_F(D3D11Renderer, LogsTheAdapterAndTheSharingDecision) {
  ovktest::LogCapture log;
  winsim::AdapterDesc a;
  a.description = L"Intel(R) UHD Graphics 630";
  a.vendorId = kIntel;
  a.deviceId = 0x3e92;
  a.extendedNV12SharedTextureSupported = true;
  winsim::setAdapter(dev_.device.Get(), a);
  // Construction is enough to produce both log lines; nothing is set or rendered afterwards.
  auto r = make();
  char line[256];
  // The address in the text ties the line to this renderer. The vendor id is printed in
  // hexadecimal here and in decimal in the next line, where 0x8086 appears as 32902.
  std::snprintf(line, sizeof(line), "this: %p, desc: Intel(R) UHD Graphics 630, vid: 8086, pid: 3e92",
                static_cast<void*>(r.get()));
  EXPECT_TRUE(log.contains(LOG_LEVEL_INFO, line)) << log.dump();
  std::snprintf(line, sizeof(line), "this: %p, gpu type: 32902, nv12 shared texdture supported: 1",
                static_cast<void*>(r.get()));
  EXPECT_TRUE(log.contains(LOG_LEVEL_INFO, line)) << log.dump();
}

TEST_F(D3D11Renderer, AFailedAdapterProbeTurnsSharingOff) {
  struct Case {
    const char* call;
    HRESULT hr;
    const char* line;
  };
  // The four calls form a chain from the device to the adapter description. A failure at any link
  // must leave the vendor id at 0 and sharing off, although the adapter set up below would support
  // it.
  const Case cases[] = {
      {"ID3D11Device::QueryInterface", E_NOINTERFACE, "get IDXGIDevice failed - hr: 0x80004002"},
      {"IDXGIDevice::GetAdapter", E_FAIL, "GetAdapter failed - hr: 0x80004005"},
      {"IDXGIAdapter::QueryInterface", E_NOINTERFACE, "Get IDXGIAdapter1 failed - hr: 0x80004002"},
      {"IDXGIAdapter1::GetDesc1", E_OUTOFMEMORY, "GetDesc1 failed - hr: 0x8007000e"},
  };
  intelWithNV12Sharing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ovktest::LogCapture log;
    // Has to come before make(), because the constructor is what makes these calls.
    winsim::failCall(c.call, c.hr);
    auto r = make();
    EXPECT_TRUE(log.contains(LOG_LEVEL_ERROR, c.line)) << log.dump();
    EXPECT_EQ(0u, r->VendorId());
    EXPECT_FALSE(r->IsNV12SharingSupported());
  }
}

TEST_F(D3D11Renderer, CreatesPlaneTexturesPerFormat) {
  struct Tex {
    DXGI_FORMAT format;
    UINT w, h;
  };
  struct Case {
    int sw;
    int w, h;
    std::vector<Tex> textures;
    std::vector<DXGI_FORMAT> views;
    // For NV12 both entries are 0: two views look at one texture, R8 for the luma plane and R8G8
    // for the chroma plane.
    std::vector<int> viewTexture;  // texture index behind each view
  };
  // The 641 x 481 rows pin down the rounding: the chroma textures are 320 x 240, cut down rather
  // than rounded up. Odd NV12 has no row here because its texture can't be created;
  // RefusesAnOddSizedNV12FrameOnEveryPass covers it.
  const Case cases[] = {
      {0, 1280, 720,
       {{DXGI_FORMAT_R8_UNORM, 1280, 720}, {DXGI_FORMAT_R8_UNORM, 640, 360}, {DXGI_FORMAT_R8_UNORM, 640, 360}},
       {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM}, {0, 1, 2}},
      {23, 1280, 720, {{DXGI_FORMAT_NV12, 1280, 720}}, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM}, {0, 0}},
      {28, 1280, 720, {{DXGI_FORMAT_B8G8R8A8_UNORM, 1280, 720}}, {DXGI_FORMAT_B8G8R8A8_UNORM}, {0}},
      {0, 641, 481,
       {{DXGI_FORMAT_R8_UNORM, 641, 481}, {DXGI_FORMAT_R8_UNORM, 320, 240}, {DXGI_FORMAT_R8_UNORM, 320, 240}},
       {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM}, {0, 1, 2}},
      {28, 641, 481, {{DXGI_FORMAT_B8G8R8A8_UNORM, 641, 481}}, {DXGI_FORMAT_B8G8R8A8_UNORM}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << " " << c.w << "x" << c.h);
    winsim::clearRecords(dev_.context.Get());
    dev_.context->ClearState();  // no view of an earlier case left in a slot this format doesn't bind
    auto r = make();
    r->SetFrame(0, false, softwareFrame(c.sw, c.w, c.h));
    pass(*r);
    const auto all = draws();
    ASSERT_EQ(1u, all.size());
    const winsim::DrawCall& d = all[0];
    ASSERT_EQ(c.views.size(), d.views.size());
    ASSERT_EQ(c.views.size(), d.samplers.size());
    for (size_t i = 0; i < c.textures.size(); ++i) {
      D3D11_TEXTURE2D_DESC t;
      r->PlaneTexture(int(i))->GetDesc(&t);
      EXPECT_EQ(c.textures[i].format, t.Format);
      EXPECT_EQ(c.textures[i].w, t.Width);
      EXPECT_EQ(c.textures[i].h, t.Height);
      EXPECT_EQ(D3D11_USAGE_DYNAMIC, t.Usage);
      EXPECT_EQ(UINT(D3D11_CPU_ACCESS_WRITE), t.CPUAccessFlags);
      EXPECT_EQ(UINT(D3D11_BIND_SHADER_RESOURCE), t.BindFlags);
      EXPECT_EQ(0u, t.MiscFlags);
    }
    // An index one past the last texture must give null, which also proves that no further plane
    // texture was created.
    EXPECT_EQ(nullptr, r->PlaneTexture(int(c.textures.size())));
    for (size_t i = 0; i < c.views.size(); ++i) {
      EXPECT_EQ(c.views[i], d.views[i].view.Format);
      EXPECT_EQ(D3D11_SRV_DIMENSION_TEXTURE2D, d.views[i].view.ViewDimension);
      EXPECT_EQ(r->PlaneTexture(c.viewTexture[i]), d.views[i].resource);
      EXPECT_EQ(D3D11_FILTER_MIN_MAG_MIP_LINEAR, d.samplers[i].Filter);
      EXPECT_EQ(D3D11_TEXTURE_ADDRESS_CLAMP, d.samplers[i].AddressU);
    }
    // The pixels crossed, row by row at the mapping's pitch.
    const TxPixelFormatEx fmt(c.sw);
    for (size_t i = 0; i < c.textures.size(); ++i) {
      // Two entries are enough: only NV12 has two planes in one texture, and the other formats use
      // just the first.
      int rowBytes[2], rows[2];
      const int planes = c.sw == 23 ? 2 : 1;
      for (int p = 0; p < planes; ++p) {
        const int plane = int(i) + p;
        // Limits the comparison to what fits in the texture, since the frame's own row may be
        // longer than the texture's at odd sizes. The factor turns texels into bytes: 641 BGRA
        // pixels are 2564 bytes.
        rowBytes[p] = std::min(fmt.bytesPerLine(c.w, plane), int(c.textures[i].w) * (c.sw == 28 ? 4 : 1));
        rows[p] = p ? int(c.textures[i].h) / 2 : int(c.textures[i].h);
      }
      // expectPattern numbers planes from 0 within a texture, so it would look for the plane 0
      // pattern here. These textures hold frame plane i at their first byte and are compared
      // directly.
      if (c.sw == 0 && i > 0) {
        // planes 1 and 2 are the first plane of their own textures
        const winsim::TextureMemory m = winsim::textureMemory(r->PlaneTexture(int(i)));
        for (int y = 0; y < rows[0]; ++y)
          for (int x = 0; x < rowBytes[0]; ++x)
            ASSERT_EQ(sampleByte(int(i), x, y), m.bytes[size_t(y) * m.rowPitch + x]);
        continue;
      }
      expectPattern(r->PlaneTexture(int(i)), planes, rowBytes, rows);
    }
  }
}

TEST_F(D3D11Renderer, NV12UploadHonoursAPitchWiderThanTheRow) {
  winsim::setRowPitch(256, 192);  // 1280 -> 1472 bytes a row
  auto r = make();
  r->SetFrame(0, false, softwareFrame(23, 1280, 720));
  pass(*r);
  ASSERT_EQ(1u, draws().size());
  // Each row is followed by 192 bytes of padding. Copying the plane as one block would put row 1
  // at byte 1280 instead of 1472, and the chroma plane would start too early as well.
  EXPECT_EQ(1472u, winsim::textureMemory(r->PlaneTexture(0)).rowPitch);
  int rowBytes[2] = {1280, 1280};
  int rows[2] = {720, 360};
  expectPattern(r->PlaneTexture(0), 2, rowBytes, rows);
}

TEST_F(D3D11Renderer, RefusesAnOddSizedNV12FrameOnEveryPass) {
  winsim::expectViolation("texture-desc");  // the runtime refuses an odd-sized NV12 texture
  ovktest::LogCapture log;
  auto r = make();
  r->SetFrame(0, false, softwareFrame(23, 641, 481));
  // The frame is set once and stays pending, so each pass tries the creation again and logs again.
  // The expected count of 3 relies on that.
  for (int i = 0; i < 3; ++i) pass(*r);
  char line[256];
  std::snprintf(line, sizeof(line),
                "CreateTexture2D failed - this: %p, sw format: 23, plane: 0, hr: 0x80070057, format: 103, size: "
                "(641x481)",
                static_cast<void*>(r.get()));
  EXPECT_EQ(3, log.count(LOG_LEVEL_ERROR, line)) << log.dump();
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(0u, r->RenderCount());
  // An invalid size is not a lost device; marking it lost would have the node replace the renderer
  // for nothing.
  EXPECT_FALSE(r->IsDeviceLost());
}

TEST_F(D3D11Renderer, WithoutDynamicNV12TexturesUploadsNV12AsTwoPlaneTexturesDecidedOnce) {
  winsim::expectViolation("texture-desc");  // the driver refuses the dynamic NV12 texture
  // Set before the first pass, in which the renderer tries the NV12 texture, is refused and falls
  // back to one texture per plane.
  winsim::setDynamicNV12Supported(dev_.device.Get(), false);
  ovktest::LogCapture log;
  auto r = make();
  r->SetFrame(0, false, softwareFrame(23, 640, 480));
  pass(*r);
  ASSERT_EQ(1u, draws().size());  // drawn in the very first pass
  EXPECT_TRUE(r->UploadsNV12AsPlanes());
  struct Tex {
    DXGI_FORMAT format;
    UINT w, h;
  };
  // The chroma texture is 320 texels wide, but each R8G8 texel has two bytes, so a row is 640
  // bytes in both textures.
  const Tex expected[] = {{DXGI_FORMAT_R8_UNORM, 640, 480}, {DXGI_FORMAT_R8G8_UNORM, 320, 240}};
  for (int i = 0; i < 2; ++i) {
    D3D11_TEXTURE2D_DESC t;
    r->PlaneTexture(i)->GetDesc(&t);
    EXPECT_EQ(expected[i].format, t.Format);
    EXPECT_EQ(expected[i].w, t.Width);
    EXPECT_EQ(expected[i].h, t.Height);
    EXPECT_EQ(D3D11_USAGE_DYNAMIC, t.Usage);
    EXPECT_EQ(r->PlaneTexture(i), draws()[0].views[size_t(i)].resource);
    EXPECT_EQ(expected[i].format, draws()[0].views[size_t(i)].view.Format);
    int rowBytes[1] = {640};
    int rows[1] = {int(expected[i].h)};
    const winsim::TextureMemory m = winsim::textureMemory(r->PlaneTexture(i));
    for (int y = 0; y < rows[0]; ++y)
      for (int x = 0; x < rowBytes[0]; ++x) ASSERT_EQ(sampleByte(i, x, y), m.bytes[size_t(y) * m.rowPitch + x]);
  }
  // New frames and a new size: the decision stands, nothing is asked or logged again.
  for (int i = 0; i < 3; ++i) {
    r->SetFrame(0, false, softwareFrame(23, 640, 480));
    pass(*r);
  }
  r->SetFrame(0, false, softwareFrame(23, 320, 240));
  pass(*r);
  // One first pass, three repeats and one at the new size. With the counts of 1 below, it shows
  // that the refused creation is not tried again, not even when the size changes.
  EXPECT_EQ(5u, r->RenderCount());
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_ERROR, "CreateTexture2D failed")) << log.dump();
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "dynamic NV12 textures unsupported")) << log.dump();
  int nv12Textures = 0;
  for (const D3D11_TEXTURE2D_DESC& t : winsim::createdTextures(dev_.device.Get()))
    nv12Textures += t.Format == DXGI_FORMAT_NV12 ? 1 : 0;
  EXPECT_EQ(0, nv12Textures);
  // Where the driver has them, NV12 stays one texture.
  winsim::setDynamicNV12Supported(dev_.device.Get(), true);
  // A second renderer on the same device decides for itself: the fallback belongs to the instance
  // and isn't carried over.
  auto other = make();
  other->SetFrame(0, false, softwareFrame(23, 640, 480));
  pass(*other);
  EXPECT_FALSE(other->UploadsNV12AsPlanes());
  EXPECT_EQ(nullptr, other->PlaneTexture(1));
}

TEST_F(D3D11Renderer, AnIntelAdapterWithoutNV12SharingDrawsDecodedFramesThroughMemory) {
  // The driver would refuse a shared NV12 texture: the renderer must not ask for one.
  winsim::setVendorId(dev_.device.Get(), kIntel);
  winsim::setNV12SharingSupported(dev_.device.Get(), false);
  Device decoder = makeDevice();
  auto texture = decoderTexture(decoder, 640, 480);
  ovktest::LogCapture log;
  auto r = make();
  const uint64_t cpuBytes = winsim::cpuPictureBytes();
  r->SetFrame(0, false, TxD3D11VideoBuffer::create(texture.Get(), 0));
  pass(*r);
  ASSERT_EQ(1u, draws().size());
  EXPECT_EQ(DirectX11VideoRenderer::MemCopy, r->GetCopyType());
  // The read-back road: the slice read through a staging texture and written into the dynamic one.
  EXPECT_LE(2u * 640 * 480 * 3 / 2, winsim::cpuPictureBytes() - cpuBytes);
  EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "")) << log.dump();
  int rowBytes[2] = {640, 640};
  int rows[2] = {480, 240};
  expectPattern(r->PlaneTexture(0), 2, rowBytes, rows);
}

TEST_F(D3D11Renderer, DrawsDecodedFramesWhoseDecoderLetGoOfItsDevice) {
  // The engine reaches the decoder's device through the frame's texture; the texture keeps it.
  for (bool sharing : {false, true}) {
    SCOPED_TRACE(sharing);
    winsim::clearRecords(dev_.context.Get());
    // Sharing is switched on and never off again, so the case without it has to run first.
    if (sharing) intelWithNV12Sharing();
    Device decoder = makeDevice();
    // The temporary ComPtr to the texture is gone at the end of this statement. Once decoder is
    // cleared below, the test holds nothing itself, and the frame alone keeps texture and device
    // alive.
    auto frame = TxD3D11VideoBuffer::create(decoderTexture(decoder, 640, 480).Get(), 0);
    decoder = Device();
    auto r = make();
    r->SetFrame(0, false, frame);
    pass(*r);
    ASSERT_EQ(1u, draws().size());
    EXPECT_EQ(sharing ? DirectX11VideoRenderer::HWCopy : DirectX11VideoRenderer::MemCopy, r->GetCopyType());
    int rowBytes[2] = {640, 640};
    int rows[2] = {480, 240};
    expectPattern(r->PlaneTexture(0), 2, rowBytes, rows);
  }
}

TEST_F(D3D11Renderer, TheSameFrameUploadedTwiceCountsOnce) {
  auto r = make();
  auto frame = softwareFrame(0, 320, 240);
  r->SetFrame(0, false, frame);
  pass(*r);
  // Identity is judged by the object, not its content. Even the new rotation and mirroring are
  // dropped, so a caller needs a new frame object to change them.
  r->SetFrame(90, true, frame);  // same object: ignored
  pass(*r);
  EXPECT_EQ(1u, r->UpdateTextureCount());
  EXPECT_EQ(2u, r->RenderCount());
  r->SetFrame(0, false, softwareFrame(0, 320, 240));
  pass(*r);
  EXPECT_EQ(2u, r->UpdateTextureCount());
}

TEST_F(D3D11Renderer, BindsAndDrawsInItsOrder) {
  auto r = make();
  r->SetFrame(0, false, softwareFrame(23, 320, 240));
  // The first pass creates and uploads everything; clearing the records after it leaves the second
  // pass with binding and drawing alone.
  pass(*r);
  winsim::clearRecords(dev_.context.Get());
  pass(*r);  // nothing changed: bind and draw only
  const std::vector<std::string> expected = {
      "VSSetShader",          "PSSetShader",        "IASetInputLayout",     "OMSetBlendState",
      "PSSetShaderResources", "PSSetSamplers",      "IASetVertexBuffers",   "IASetIndexBuffer",
      "VSSetConstantBuffers", "PSSetConstantBuffers", "IASetPrimitiveTopology", "DrawIndexed"};
  EXPECT_EQ(expected, winsim::contextCalls(dev_.context.Get()));
  // at() throws when nothing was drawn, so the test fails there instead of reading past an empty
  // vector.
  const winsim::DrawCall d = draws().at(0);
  EXPECT_EQ(6u, d.indexCount);
  EXPECT_EQ(0u, d.startIndex);
  EXPECT_EQ(28u, d.vertexStride);
  EXPECT_EQ(DXGI_FORMAT_R16_UINT, d.indexFormat);
  EXPECT_EQ(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, d.topology);
  // Two triangles that share the edge from vertex 1 to vertex 3, where 0 is the bottom left and 3
  // the top left corner.
  const uint16_t indices[6] = {0, 1, 3, 1, 2, 3};
  ASSERT_EQ(sizeof(indices), d.indexBytes.size());
  EXPECT_EQ(0, std::memcmp(indices, d.indexBytes.data(), sizeof(indices)));
  ASSERT_EQ(3u, d.layout.size());
  EXPECT_EQ("POSITION", d.layout[0].semantic);
  EXPECT_EQ("TEXCOORD", d.layout[1].semantic);
  EXPECT_EQ(8u, d.layout[1].offset);
  EXPECT_EQ("COLOR", d.layout[2].semantic);
  EXPECT_EQ(DXGI_FORMAT_R32G32B32_FLOAT, d.layout[2].format);
  EXPECT_EQ(16u, d.layout[2].offset);
  ASSERT_TRUE(d.blendSet);
  EXPECT_TRUE(d.blend.RenderTarget[0].BlendEnable);
  // Source-over blending for premultiplied colour: the result is source + target * (1 - source
  // alpha). A source already scaled by its alpha of 0.5 lets half of the target through.
  EXPECT_EQ(D3D11_BLEND_ONE, d.blend.RenderTarget[0].SrcBlend);
  EXPECT_EQ(D3D11_BLEND_INV_SRC_ALPHA, d.blend.RenderTarget[0].DestBlend);
  EXPECT_EQ(D3D11_BLEND_INV_SRC_ALPHA, d.blend.RenderTarget[0].DestBlendAlpha);
  EXPECT_EQ(0xFFFFFFFFu, d.sampleMask);
  EXPECT_EQ(4, d.pixelShaderStage);
}

TEST_F(D3D11Renderer, CopiesADecodedFrameOnTheGpuIntoASharedTexture) {
  intelWithNV12Sharing();
  Device decoder = makeDevice();
  auto texture = decoderTexture(decoder, 640, 480);
  auto r = make();
  // Read after the decoder's texture has been filled, so that only bytes moved by the renderer are
  // in the difference.
  const uint64_t cpuBytes = winsim::cpuPictureBytes();
  r->SetFrame(0, false, TxD3D11VideoBuffer::create(texture.Get(), 0));
  pass(*r);
  ASSERT_EQ(1u, draws().size());
  EXPECT_EQ(DirectX11VideoRenderer::HWCopy, r->GetCopyType());
  EXPECT_EQ(0u, winsim::cpuPictureBytes() - cpuBytes) << "the copy stays on the GPU";
  D3D11_TEXTURE2D_DESC t;
  r->PlaneTexture(0)->GetDesc(&t);
  // A shared texture is written by the GPU, so it has default usage and no CPU access, unlike the
  // dynamic textures of the MemCopy path.
  EXPECT_EQ(D3D11_USAGE_DEFAULT, t.Usage);
  EXPECT_EQ(0u, t.CPUAccessFlags);
  EXPECT_EQ(UINT(D3D11_RESOURCE_MISC_SHARED), t.MiscFlags);
  // The copy is issued on the decoder's context, because the source texture belongs to that
  // device; the renderer's device only opens the shared result.
  EXPECT_EQ(1, winsim::copyCount(decoder.context.Get()));  // on the decoder's device
  int rowBytes[2] = {640, 640};
  int rows[2] = {480, 240};
  expectPattern(r->PlaneTexture(0), 2, rowBytes, rows);
}

// The GPU copy drives the decoder's immediate context from the render thread while the decoder goes
// on using it; the engine's frame has the runtime serialise the two.
TEST_F(D3D11Renderer, GpuCopiesShareTheDecodersContextSafelyWithTheDecoder) {
  intelWithNV12Sharing();
  Device decoder = makeDevice();
  auto texture = decoderTexture(decoder, 320, 240);
  auto scratch = decoderTexture(decoder, 320, 240);
  std::atomic<bool> done{false};
  std::thread decoding([&] {
    // Keeps the decoder's context busy until the main thread sets the flag, so copies from both
    // threads can overlap.
    while (!done.load()) {
      decoder.context->CopyResource(scratch.Get(), texture.Get());
      decoder.context->Flush();
    }
  });
  auto r = make();
  for (int i = 0; i < 300; ++i) {
    // Wraps the same texture in a new buffer each time. Passing one buffer again would be ignored
    // by SetFrame, and only the first round would copy.
    r->SetFrame(0, false, TxD3D11VideoBuffer::create(texture.Get(), 0));
    pass(*r);
  }
  // Must be reached before the test returns: destroying a thread that is still joinable ends the
  // process. For that reason the loop above holds no ASSERT.
  done.store(true);
  decoding.join();
  EXPECT_EQ(DirectX11VideoRenderer::HWCopy, r->GetCopyType());
  EXPECT_EQ(300u, r->RenderCount());
  EXPECT_EQ(0, winsim::unprotectedConcurrentContextUses());
}

TEST_F(D3D11Renderer, FallsBackToMemCopyWhenTheGpuCopyFails) {
  intelWithNV12Sharing();
  Device decoder = makeDevice();
  auto texture = decoderTexture(decoder, 640, 480);
  auto r = make();
  ovktest::LogCapture log;
  // Fails a single call. The pass that meets it draws nothing and switches the renderer to
  // MemCopy.
  winsim::failCall("ID3D11Device::OpenSharedResource", E_FAIL);
  r->SetFrame(0, false, TxD3D11VideoBuffer::create(texture.Get(), 0));
  pass(*r);
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(DirectX11VideoRenderer::MemCopy, r->GetCopyType());
  // No new frame is set: the one whose GPU copy failed is kept and uploaded through memory, so
  // both of these passes draw.
  pass(*r);
  pass(*r);
  char line[128];
  std::snprintf(line, sizeof(line), "UpdateTextures failed - this: %p", static_cast<void*>(r.get()));
  EXPECT_EQ(1, log.count(LOG_LEVEL_ERROR, line)) << log.dump();
  EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "Switch from HWCopy")) << log.dump();
  EXPECT_EQ(2u, draws().size());
  D3D11_TEXTURE2D_DESC t;
  r->PlaneTexture(0)->GetDesc(&t);
  // The shared default-usage texture can't be mapped for writing, so the fallback has to end up
  // with a dynamic one.
  EXPECT_EQ(D3D11_USAGE_DYNAMIC, t.Usage);
  int rowBytes[2] = {640, 640};
  int rows[2] = {480, 240};
  expectPattern(r->PlaneTexture(0), 2, rowBytes, rows);  // read back from the decoder's texture
}

TEST_F(D3D11Renderer, ReportsALostDeviceWhenTextureCreationSaysSo) {
  struct Case {
    HRESULT createResult;
    HRESULT removedReason;  // S_OK: the device itself is fine
    bool lost;
  };
  // Either DXGI error marks the device lost, even when the device gives S_OK as its removal
  // reason; that reason is then logged as 0x0. Running out of memory is an ordinary failure and
  // logs no reason.
  const Case cases[] = {
      {DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_HUNG, true},
      {DXGI_ERROR_DEVICE_RESET, S_OK, true},
      {E_OUTOFMEMORY, S_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.createResult);
    Device device = makeDevice();
    DirectX11VideoRenderer r(device.device.Get(), device.context.Get());
    // A first successful pass gets initialization out of the way, so the failure below hits the
    // creation of the plane textures.
    r.SetFrame(0, false, softwareFrame(0, 320, 240));
    pass(r);
    ASSERT_EQ(1u, r.RenderCount());
    ovktest::LogCapture log;
    if (c.removedReason != S_OK)
      winsim::removeDevice(device.device.Get(), c.removedReason);
    else
      winsim::failAlways("ID3D11Device::CreateTexture2D", c.createResult);
    // The larger size forces new textures; a frame of the same size would reuse the old ones and
    // never reach CreateTexture2D.
    r.SetFrame(0, false, softwareFrame(0, 640, 480));
    pass(r);
    // failAlways stays armed until it is cleared and would otherwise break the first pass of the
    // next case.
    winsim::clearFaults();
    EXPECT_EQ(c.lost, r.IsDeviceLost());
    EXPECT_EQ(1u, r.RenderCount());
    char line[128];
    std::snprintf(line, sizeof(line), "GetDeviceRemovedReason - this: %p, hr: 0x%x", static_cast<void*>(&r),
                  unsigned(c.removedReason));
    EXPECT_EQ(c.lost ? 1 : 0, log.count(LOG_LEVEL_ERROR, line)) << log.dump();
  }
}

// Frames of an unchanged size create nothing, so a lost device shows first in Map; that marks it
// as a failed creation does, and the node replaces the renderer instead of it staying stuck.
TEST_F(D3D11Renderer, ReportsALostDeviceWhenMapSaysSo) {
  auto r = make();
  r->SetFrame(0, false, softwareFrame(0, 320, 240));
  pass(*r);
  ASSERT_EQ(1u, r->RenderCount());
  ovktest::LogCapture log;
  winsim::removeDevice(dev_.device.Get(), DXGI_ERROR_DEVICE_HUNG);
  // New frame objects of the same size make each pass attempt an upload, yet the reason may be
  // logged only once.
  for (int i = 0; i < 3; ++i) {
    r->SetFrame(0, false, softwareFrame(0, 320, 240));
    pass(*r);
  }
  EXPECT_TRUE(r->IsDeviceLost());
  EXPECT_EQ(1u, r->RenderCount());
  char line[128];
  std::snprintf(line, sizeof(line), "GetDeviceRemovedReason - this: %p, hr: 0x%x", static_cast<void*>(r.get()),
                unsigned(DXGI_ERROR_DEVICE_HUNG));
  EXPECT_EQ(1, log.count(LOG_LEVEL_ERROR, line)) << "once, however many calls fail" << log.dump();
}

// A device removed while Initialize makes its buffers: whichever of the four creations sees it,
// the renderer is marked lost (so the node replaces it) and says which creation failed.
TEST_F(D3D11Renderer, ADeviceRemovedAtAnyBufferOfInitializeIsMarkedLost) {
  // In the order Initialize creates the buffers; the index n is also the number of creations that
  // succeed first.
  const char* const lines[] = {"CreateBuffer(vertex) failed", "CreateBuffer(index) failed",
                               "CreateBuffer(const) failed", "CreateBuffer(color) failed"};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(lines[n]);
    ovktest::LogCapture log;
    Device device = makeDevice();
    DirectX11VideoRenderer r(device.device.Get(), device.context.Get());
    // Lets n calls through and fails the next: with n = 2 the vertex and index buffers are made
    // and the constant buffer fails.
    winsim::failCallAfter("ID3D11Device::CreateBuffer", n, DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(r.Initialize());
    winsim::clearFaults();
    EXPECT_TRUE(r.IsDeviceLost());
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_ERROR, lines[n])) << log.dump();
  }
}

TEST_F(D3D11Renderer, RetriesInitializationOnTheNextPass) {
  struct Case {
    const char* call;
    const char* line;
  };
  // Each call fails once. The %p stays in the text because the table is built before the renderer
  // whose address belongs there exists.
  const Case cases[] = {
      {"ID3D11Device::CreateBlendState", "CreateBlendState failed - this: %p, hr: 0x80004005"},
      {"ID3D11Device::CreateBuffer", "CreateBuffer(vertex) failed - this: %p, hr: 0x80004005"},
      {"ID3D11Device::CreateVertexShader", "CreateVertexShader failed - this: %p, hr: 0x80004005"},
      {"ID3D11Device::CreatePixelShader", "CreatePixelShader failed - this: %p, hr: 0x80004005"},
      {"ID3D11Device::CreateInputLayout", "CreateInputLayout failed - this: %p, hr: 0x80004005"},
      {"ID3D11Device::CreateShaderResourceView",
       "CreateShaderResourceView failed - this: %p, sw format: 0, plane: 0, hr: 0x80004005, format: 61"},
      {"ID3D11Device::CreateSamplerState",
       "CreateSamplerState failed - this: %p, sw format: 0, plane: 0, hr: 0x80004005, format: 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    winsim::clearRecords(dev_.context.Get());
    ovktest::LogCapture log;
    auto r = make();
    winsim::failCall(c.call, E_FAIL);
    r->SetFrame(0, false, softwareFrame(0, 320, 240));
    pass(*r);
    EXPECT_TRUE(draws().empty());
    // Draws without a new SetFrame, so a failed pass must keep the frame and leave nothing half
    // made that would block the second attempt.
    pass(*r);
    EXPECT_EQ(1u, draws().size());
    std::string line = c.line;
    char self[32];
    std::snprintf(self, sizeof(self), "%p", static_cast<void*>(r.get()));
    // Fills in the address by replacing the two characters of %p, which works because every entry
    // contains it once.
    line.replace(line.find("%p"), 2, self);
    EXPECT_EQ(1, log.count(LOG_LEVEL_ERROR, line)) << log.dump();
  }
}

TEST_F(D3D11Renderer, CompilesTheThreeShadersWithTheRealFrontEnd) {
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE(format);
    ComPtr<ID3DBlob> vs, ps;
    ASSERT_TRUE(DirectX11VideoRenderer::CompileShader(format, vs.GetAddressOf(), ps.GetAddressOf()));
    EXPECT_GT(vs->GetBufferSize(), 0u);
    EXPECT_GT(ps->GetBufferSize(), 0u);
  }
  ovktest::LogCapture log;
  ComPtr<ID3DBlob> vs, ps;
  // Format 25 has no shader source, so compiling must fail with a log line instead of handing an
  // empty text to the compiler.
  EXPECT_FALSE(DirectX11VideoRenderer::CompileShader(25, vs.GetAddressOf(), ps.GetAddressOf()));
  EXPECT_TRUE(log.contains(LOG_LEVEL_ERROR, "Load shader failed - format: 25"));
  EXPECT_TRUE(DirectX11VideoRenderer::GetShaderSource(25).empty());
  // A null output pointer is refused by returning false, even for a format that does have a
  // shader.
  EXPECT_FALSE(DirectX11VideoRenderer::CompileShader(0, nullptr, ps.GetAddressOf()));
}

TEST_F(D3D11Renderer, ABrokenPixelShaderReportsTheCompilersText) {
  // The vertex stage compiles; the pixel stage's entry point is misspelt.
  std::string broken = DirectX11VideoRenderer::GetShaderSource(28);
  broken.replace(broken.find("ps_main"), 7, "ps_mian");
  ovktest::LogCapture log;
  ComPtr<ID3DBlob> vs, ps;
  EXPECT_FALSE(DirectX11VideoRenderer::CompileShaderSource(broken, vs.GetAddressOf(), ps.GetAddressOf()));
  const auto lines = log.lines();
  ASSERT_EQ(1u, lines.size()) << log.dump();
  // The renderer logs the complete source before the compiler's message. Only this prefix is
  // compared exactly; the rest is the compiler's wording and is searched for one phrase.
  const std::string prefix = "compile pixel shader failed - shader: " + broken + ", hr: 0x80004005, error: ";
  ASSERT_EQ(0u, lines[0].text.find(prefix)) << lines[0].text;
  EXPECT_NE(std::string::npos, lines[0].text.find("Entry point not found")) << lines[0].text;
}

TEST_F(D3D11Renderer, StatisticsLine) {
  {
    ovktest::LogCapture log;
    // The statistics line is written by the destructor, so the address is saved while the renderer
    // lives and the log capture sits in the outer scope to outlive it.
    const void* address;
    {
      auto r = make();
      address = r.get();
      r->SetFrame(0, false, softwareFrame(0, 320, 240));
      pass(*r, 8, 8);  // 64 pixels: nothing drawn
      EXPECT_EQ(0u, r->RenderCount());
      EXPECT_TRUE(draws().empty());
    }
    char line[256];
    // Nothing was drawn, so the duration is 0 and both averages must come out as 0.00 rather than
    // as a division by zero. The frame still counts as 1, because SetFrame counts it and not the
    // upload.
    std::snprintf(line, sizeof(line),
                  "[Render Stat] fps - this: %p, duration: 0, frame count: 1, render count: 0, update texture "
                  "count: 0, avg fps: 0.00, avg render fps: 0.00",
                  address);
    EXPECT_TRUE(log.contains(LOG_LEVEL_INFO, line)) << log.dump();
  }
  ovktest::LogCapture log;
  auto r = make();
  r->SetFrame(0, false, softwareFrame(0, 320, 240));
  pass(*r);
  pass(*r);
  // Read before reset() destroys the renderer. The expected averages below divide by it, hence the
  // check that it is at least 1.
  const long long duration = r->LastRenderTime() - r->FirstRenderTime();
  EXPECT_GE(duration, 1);
  const void* address = r.get();
  r.reset();
  char line[256];
  // The averages are count * 1000 / duration in milliseconds: one frame and two renders over 16 ms
  // would give 62.50 and 125.00. The division is done in float before widening, so that the
  // printed digits agree.
  std::snprintf(line, sizeof(line),
                "[Render Stat] fps - this: %p, duration: %lld, frame count: 1, render count: 2, update texture "
                "count: 1, avg fps: %.2f, avg render fps: %.2f",
                address, duration, double(1000.0f / float(duration)), double(2000.0f / float(duration)));
  EXPECT_TRUE(log.contains(LOG_LEVEL_INFO, line)) << log.dump();
}

TEST_F(D3D11Renderer, ReleasesEveryObjectItCreated) {
  intelWithNV12Sharing();
  {
    Device decoder = makeDevice();
    auto texture = decoderTexture(decoder, 320, 240);
    // Counts the decoder's objects too, so the inner block measures the renderer alone.
    const long withDecoder = winsim::liveObjectCount();
    {
      auto r = make();
      // A decoded frame followed by a software one takes the renderer through the shared texture
      // and then the dynamic textures, so objects from both paths have to be released.
      r->SetFrame(0, false, TxD3D11VideoBuffer::create(texture.Get(), 0));
      pass(*r);
      r->SetFrame(0, false, softwareFrame(0, 320, 240));
      pass(*r);
      ASSERT_EQ(2u, r->RenderCount());
    }
    dev_.context->ClearState();
    EXPECT_EQ(withDecoder, winsim::liveObjectCount());
  }
  dev_.context->ClearState();  // the pipeline keeps what was bound last, as drivers do
  EXPECT_EQ(baseline_ + 2, winsim::liveObjectCount());  // this test's device and context
}

TEST_F(D3D11Renderer, DrawsNothingWithoutADeviceAndSaysWhy) {
  ovktest::LogCapture log;
  // Construction, SetFrame and Render must all cope with null pointers; the renderer stays
  // uninitialized and logs the reason.
  DirectX11VideoRenderer r(nullptr, nullptr);
  r.SetFrame(0, false, softwareFrame(0, 320, 240));
  pass(r);
  EXPECT_FALSE(r.IsInitialized());
  char line[160];
  std::snprintf(line, sizeof(line), "invalid device or context - this: %p, device: %p, context: %p",
                static_cast<void*>(&r), static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  EXPECT_TRUE(log.contains(LOG_LEVEL_ERROR, line)) << log.dump();
}

}  // namespace
