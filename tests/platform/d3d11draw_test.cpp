// Draws of the simulated Direct3D 11 into render-target views, executed on the machine's OpenGL:
// what lands in the view's texture (read back from its memory), an NV12 plane sampled through its
// R8 and R8G8 views, and two devices drawing at once from two threads.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <string>
#include <thread>
#include <vector>

#include <winsim.h>

#include "d3d11testdevice.h"

using Microsoft::WRL::ComPtr;

namespace {

const char kProgram[] = R"(
struct PS_INPUT { float4 position : SV_POSITION; float2 coord : TEXCOORD0; };
PS_INPUT vs_main(uint id : SV_VertexID)
{
    PS_INPUT o;
    float2 corner = float2((id << 1) & 2, id & 2);
    o.position = float4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
    o.coord = corner;
    return o;
}
Texture2D plane : register(t0);
SamplerState pointSampler : register(s0);
float4 ps_main(PS_INPUT input) : SV_TARGET { return plane.Sample(pointSampler, input.coord); }
)";

ComPtr<ID3DBlob> compile(const char* entry, const char* target) {
  ComPtr<ID3DBlob> code, errors;
  EXPECT_EQ(S_OK, D3DCompile(kProgram, sizeof kProgram - 1, nullptr, nullptr, nullptr, entry, target, 0, 0,
                             code.GetAddressOf(), errors.GetAddressOf()));
  return code;
}

// One device's pieces: an NV12 source (luma `y` on top of the left half, `y + 1` elsewhere; chroma
// pairs (u, v)) and R8 / R8G8 targets of its planes' sizes.
struct PlaneDraw {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> source, luma, chroma;
  ComPtr<ID3D11VertexShader> vs;
  ComPtr<ID3D11PixelShader> ps;
  ComPtr<ID3D11SamplerState> sampler;

  explicit PlaneDraw(uint8_t y, uint8_t u, uint8_t v) {
    D3D11_TEXTURE2D_DESC sd{16, 8, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    EXPECT_EQ(S_OK, d.device->CreateTexture2D(&sd, nullptr, source.GetAddressOf()));
    std::vector<uint8_t> lumaRows(16 * 8), chromaRows(16 * 4);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 16; ++c) lumaRows[r * 16 + c] = uint8_t(c < 8 ? y : y + 1);
    for (int i = 0; i < 16 * 4; i += 2) chromaRows[i] = u, chromaRows[i + 1] = v;
    EXPECT_TRUE(winsim::writeTexturePlane(source.Get(), 0, 0, lumaRows.data(), 16));
    EXPECT_TRUE(winsim::writeTexturePlane(source.Get(), 0, 1, chromaRows.data(), 16));
    D3D11_TEXTURE2D_DESC td{16, 8, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    EXPECT_EQ(S_OK, d.device->CreateTexture2D(&td, nullptr, luma.GetAddressOf()));
    td.Width = 8;
    td.Height = 4;
    td.Format = DXGI_FORMAT_R8G8_UNORM;
    EXPECT_EQ(S_OK, d.device->CreateTexture2D(&td, nullptr, chroma.GetAddressOf()));
    ComPtr<ID3DBlob> vc = compile("vs_main", "vs_5_0"), pc = compile("ps_main", "ps_5_0");
    EXPECT_EQ(S_OK, d.device->CreateVertexShader(vc->GetBufferPointer(), vc->GetBufferSize(), nullptr, vs.GetAddressOf()));
    EXPECT_EQ(S_OK, d.device->CreatePixelShader(pc->GetBufferPointer(), pc->GetBufferSize(), nullptr, ps.GetAddressOf()));
    D3D11_SAMPLER_DESC smp{};
    smp.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    smp.AddressU = smp.AddressV = smp.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    EXPECT_EQ(S_OK, d.device->CreateSamplerState(&smp, sampler.GetAddressOf()));
  }

  void draw(ID3D11Texture2D* target, DXGI_FORMAT viewFormat, float w, float h) {
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    vd.Format = viewFormat;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    vd.Texture2D.MipLevels = 1;
    ComPtr<ID3D11ShaderResourceView> srv;
    ASSERT_EQ(S_OK, d.device->CreateShaderResourceView(source.Get(), &vd, srv.GetAddressOf()));
    ComPtr<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(S_OK, d.device->CreateRenderTargetView(target, nullptr, rtv.GetAddressOf()));
    ID3D11ShaderResourceView* view = srv.Get();
    ID3D11RenderTargetView* rt = rtv.Get();
    ID3D11SamplerState* s = sampler.Get();
    const D3D11_VIEWPORT viewport{0, 0, w, h, 0, 1};
    d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    d.context->VSSetShader(vs.Get(), nullptr, 0);
    d.context->PSSetShader(ps.Get(), nullptr, 0);
    d.context->PSSetShaderResources(0, 1, &view);
    d.context->PSSetSamplers(0, 1, &s);
    d.context->OMSetRenderTargets(1, &rt, nullptr);
    d.context->RSSetViewports(1, &viewport);
    d.context->Draw(3, 0);
  }
};

}  // namespace

TEST(D3D11ViewDraw, PlanesOfAnNV12TextureDrawIntoR8AndR8G8Targets) {
  winsim::reset();
  PlaneDraw p(40, 90, 200);
  p.draw(p.luma.Get(), DXGI_FORMAT_R8_UNORM, 16, 8);
  p.draw(p.chroma.Get(), DXGI_FORMAT_R8G8_UNORM, 8, 4);
  const winsim::TextureMemory y = winsim::textureMemory(p.luma.Get());
  const winsim::TextureMemory uv = winsim::textureMemory(p.chroma.Get());
  EXPECT_EQ(y.bytes[0], 40);  // top row first, as stored
  EXPECT_EQ(y.bytes[7], 40);
  EXPECT_EQ(y.bytes[8], 41);
  EXPECT_EQ(y.bytes[y.rowPitch * 7 + 15], 41);
  EXPECT_EQ(uv.bytes[0], 90);
  EXPECT_EQ(uv.bytes[1], 200);
  EXPECT_EQ(uv.bytes[uv.rowPitch * 3 + 14], 90);
  EXPECT_EQ(uv.bytes[uv.rowPitch * 3 + 15], 200);
}

// A viewport covers only its part of the target (the whole source squeezed into it); the rest keeps
// what was there.
TEST(D3D11ViewDraw, TheViewportBoundsTheDraw) {
  winsim::reset();
  PlaneDraw p(60, 0, 0);
  p.draw(p.luma.Get(), DXGI_FORMAT_R8_UNORM, 4, 2);
  const winsim::TextureMemory y = winsim::textureMemory(p.luma.Get());
  EXPECT_EQ(y.bytes[0], 60);
  EXPECT_EQ(y.bytes[3], 61);
  EXPECT_EQ(y.bytes[y.rowPitch + 3], 61);
  EXPECT_EQ(y.bytes[4], 0);
  EXPECT_EQ(y.bytes[y.rowPitch * 2], 0);
}

// The executor's one GL context serves every device: two threads drawing at once both get their
// pixels (a draw that found the context busy would leave its target untouched).
TEST(D3D11ViewDraw, TwoDevicesDrawFromTwoThreadsAtOnce) {
  winsim::reset();
  constexpr int kDraws = 40;
  int wrong[2] = {0, 0};
  auto run = [&](int k) {
    PlaneDraw p(uint8_t(20 + k * 100), 0, 0);
    for (int i = 0; i < kDraws; ++i) {
      winsim::writeTexturePlane(p.luma.Get(), 0, 0, std::vector<uint8_t>(16 * 8, 0).data(), 16);
      p.draw(p.luma.Get(), DXGI_FORMAT_R8_UNORM, 16, 8);
      if (winsim::textureMemory(p.luma.Get()).bytes[0] != uint8_t(20 + k * 100)) ++wrong[k];
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}
