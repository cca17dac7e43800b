// The rules of the real Windows graphics platform that the simulation holds: one row per rule, each
// citing the documented contract it follows. A row provokes the forbidden call and checks that the
// simulation answers as the real runtime does and records the violation in the debug layer's form.
// Rows are grouped by the runtime that checks them.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <winsim.h>

#include "d3d11testdevice.h"

using Microsoft::WRL::ComPtr;

namespace {

struct PlatformRule {
  const char* rule;      // the id the violation carries
  const char* contract;  // where the platform documents the rule
  const char* message;   // a part of the recorded message
  // Makes the forbidden call; true when the platform's answer was the real runtime's (the HRESULT,
  // the error code, the call dropped).
  std::function<bool()> provoke;
};

std::ostream& operator<<(std::ostream& os, const PlatformRule& r) { return os << r.rule; }

// --- Direct3D 11 ---

bool srvOfTextureWithoutShaderBind() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> srv;
  return d.device->CreateShaderResourceView(texture.Get(), &view, srv.GetAddressOf()) == E_INVALIDARG && !srv;
}

const PlatformRule kRules[] = {
    {"srv-bind-flags",
     "ID3D11Device::CreateShaderResourceView (Microsoft Learn, d3d11.h): the resource must have been created "
     "with the D3D11_BIND_SHADER_RESOURCE flag",
     "CreateShaderResourceView: a shader-resource view of a resource created without D3D11_BIND_SHADER_RESOURCE",
     srvOfTextureWithoutShaderBind},
};

class PlatformRules : public ::testing::TestWithParam<PlatformRule> {
 protected:
  void SetUp() override { winsim::reset(); }
};

TEST_P(PlatformRules, RefusesWhatThePlatformRefusesAndSaysWhy) {
  const PlatformRule& r = GetParam();
  SCOPED_TRACE(r.contract);
  winsim::expectViolation(r.rule);
  EXPECT_TRUE(r.provoke());
  bool recorded = false;
  for (const winsim::Violation& v : winsim::violations()) {
    if (v.rule != r.rule) continue;
    recorded = true;
    EXPECT_NE(std::string::npos, v.message.find(r.message)) << v.message;
    EXPECT_NE(std::string::npos, v.message.find(std::string("[rule ") + r.rule + "]")) << v.message;
  }
  EXPECT_TRUE(recorded) << "no violation recorded for rule " << r.rule;
}

INSTANTIATE_TEST_SUITE_P(Each, PlatformRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<PlatformRule>& row) {
                           std::string name;
                           for (const char* c = row.param.rule; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
