// The fault sweep: every Direct3D 11 call the renderer and the engine's copies make fails once, in
// turn. Whatever failed, the renderer survives, draws again on a later pass, and leaves no
// simulated COM object alive once it and its frames are gone.
//
// To add calls (for example those of an interop resource), add rows to kSweep: the call's name as
// the simulation injects it (see winsim::failCall) and the scenario that makes it. A row whose call
// its scenario never makes fails, so the table cannot claim more than it covers. A scenario that
// needs new set-up joins kScenarios.

#include <gtest/gtest.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cctype>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include <ostrel/txd3d11videobuffer.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "d3d11testdevice.h"
#include "directx11videorenderer.h"

using Microsoft::WRL::ComPtr;

namespace {

enum class Scenario {
  Software,       // YUV 4:2:0 frames uploaded through mapped textures
  DecoderGpu,     // decoder frames copied on the GPU into a shared texture (Intel with NV12 sharing)
  DecoderReadBack,  // decoder frames read back through a staging texture (no sharing)
};

const char* nameOf(Scenario s) {
  switch (s) {
    case Scenario::Software: return "software frames";
    case Scenario::DecoderGpu: return "decoder frames, GPU copy";
    case Scenario::DecoderReadBack: return "decoder frames, read back";
  }
  return "?";
}

struct Row {
  const char* call;
  Scenario scenario;
};

const Row kSweep[] = {
    // The adapter probe of the renderer's constructor.
    {"ID3D11Device::QueryInterface", Scenario::Software},
    {"IDXGIDevice::GetAdapter", Scenario::Software},
    {"IDXGIAdapter::QueryInterface", Scenario::Software},
    {"IDXGIAdapter1::GetDesc1", Scenario::Software},
    {"ID3D11Device::CheckFeatureSupport", Scenario::DecoderGpu},
    // Pipeline objects.
    {"ID3D11Device::CreateBlendState", Scenario::Software},
    {"ID3D11Device::CreateBuffer", Scenario::Software},
    {"D3DCompile", Scenario::Software},
    {"ID3D11Device::CreateVertexShader", Scenario::Software},
    {"ID3D11Device::CreatePixelShader", Scenario::Software},
    {"ID3D11Device::CreateInputLayout", Scenario::Software},
    // Frame textures and their upload.
    {"ID3D11Device::CreateTexture2D", Scenario::Software},
    {"ID3D11Device::CreateShaderResourceView", Scenario::Software},
    {"ID3D11Device::CreateSamplerState", Scenario::Software},
    {"ID3D11DeviceContext::Map", Scenario::Software},
    {"ID3D11Device::CreateTexture2D", Scenario::DecoderGpu},
    // The engine's GPU copy.
    {"ID3D11Texture2D::QueryInterface(IDXGIResource)", Scenario::DecoderGpu},
    {"IDXGIResource::GetSharedHandle", Scenario::DecoderGpu},
    {"ID3D11Device::OpenSharedResource", Scenario::DecoderGpu},
    // The engine's read-back.
    {"ID3D11Device::CreateTexture2D", Scenario::DecoderReadBack},
    {"ID3D11DeviceContext::Map", Scenario::DecoderReadBack},
};

constexpr int kPasses = 4;

class D3D11FaultSweep : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { winsim::reset(); }
  void TearDown() override { winsim::reset(); }
};

TEST_P(D3D11FaultSweep, RendererSurvivesAndDrawsAgain) {
  const Row row = GetParam();
  SCOPED_TRACE(nameOf(row.scenario));
  const long baseline = winsim::liveObjectCount();
  {
    ovktest::D3D11TestDevice device = ovktest::makeD3D11Device();
    ovktest::D3D11TestDevice decoder = ovktest::makeD3D11Device();
    if (row.scenario == Scenario::DecoderGpu) {
      winsim::setVendorId(device.device.Get(), 0x8086);
      winsim::setNV12SharingSupported(device.device.Get(), true);
    }
    ComPtr<ID3D11Texture2D> decoded;
    if (row.scenario != Scenario::Software) {
      const D3D11_TEXTURE2D_DESC desc = {320, 240, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0, 0};
      ASSERT_EQ(S_OK, decoder.device->CreateTexture2D(&desc, nullptr, decoded.GetAddressOf()));
    }
    const auto frame = [&]() -> std::shared_ptr<TxVideoImageBuffer> {
      if (row.scenario == Scenario::Software) return TxSoftwareVideoBuffer::create(TX_PIX_FMT_YUV420P, 320, 240);
      return TxD3D11VideoBuffer::create(decoded.Get(), 0);
    };

    winsim::failCall(row.call, E_FAIL, 1);
    DirectX11VideoRenderer renderer(device.device.Get(), device.context.Get());
    for (int pass = 0; pass < kPasses; ++pass) {
      renderer.SetFrame(0, false, frame());
      renderer.SetViewportSize(320, 240);
      renderer.Render();
    }
    EXPECT_EQ(1, winsim::faultsDelivered(row.call)) << "the scenario never made this call";
    EXPECT_FALSE(renderer.IsDeviceLost());
    const size_t drawn = winsim::draws(device.context.Get()).size();
    EXPECT_GE(drawn, 1u) << "no pass drew after the failure";
    EXPECT_LT(drawn, size_t(kPasses + 1));
    // One more frame is drawn: the failure left nothing stuck.
    renderer.SetFrame(0, false, frame());
    renderer.Render();
    EXPECT_EQ(winsim::draws(device.context.Get()).size(), drawn + 1);
    device.context->ClearState();  // the pipeline keeps what was bound last, as drivers do
    decoder.context->ClearState();
  }
  EXPECT_EQ(baseline, winsim::liveObjectCount()) << "a simulated object outlived the renderer";
  EXPECT_EQ(0, winsim::openHandleCount());
}

INSTANTIATE_TEST_SUITE_P(EveryCall, D3D11FaultSweep, ::testing::ValuesIn(kSweep),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           std::string name = std::to_string(p.index) + "_";
                           for (const char* c = p.param.call; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
