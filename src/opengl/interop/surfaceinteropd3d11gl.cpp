#include "surfaceinteropd3d11gl.h"
#include "qtlogcategories.h"

#include <d3dcompiler.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>

namespace d3d11 {

namespace {

// OVK_WGL_WARN expands to code that names kLogFile, so the constant must be visible wherever the
// macro is used.
constexpr const char* kLogFile = "opengl/surfaceinteropd3d11gl.cpp";

const ovk::interop::WGLCallTexts kCalls = {
    kLogFile,
    "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL",
    "(interop_obj[plane] = gl().DXRegisterObjectNV(interop_dev, d3dtex[plane].Get(), *tex, GL_TEXTURE_2D, "
    "WGL_ACCESS_READ_ONLY_NV)) != NULL",
    "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])",
    "gl().DXObjectAccessNV(interop_obj[plane], WGL_ACCESS_READ_ONLY_NV)",
    "gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane])",
    "gl().DXUnregisterObjectNV(interop_dev, interop_obj[plane])",
    "gl().DXCloseDeviceNV(interop_dev)",
};

// Closing rule: WGLClosingRule::RefuseMap (the Direct3D 11 base holds nothing to drop).

// Rebuild rule: plane textures follow the decoder format and the frame size; once this many plane
// textures were made, a rebuild drops them all before making the new one.
constexpr int kPlaneTexturesBeforeFullRebuild = 2;

// Re-initialisation of the GL table asked for by this resource kind (once per process).
std::once_flag g_tableRetried;

// Format of the texture of a plane, by decoder format.
DXGI_FORMAT planeFormat(DXGI_FORMAT surfaceFormat, int plane) {
  // NV12 becomes an R8 texture for plane 0 and a two-channel R8G8 one for the interleaved chroma;
  // P010 and P016 do the same with 16-bit channels. An UNKNOWN result makes CreateTexture2D fail,
  // and so the map.
  switch (surfaceFormat) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return plane == 0 ? DXGI_FORMAT_R8G8B8A8_UNORM : DXGI_FORMAT_UNKNOWN;
    case DXGI_FORMAT_NV12:
      return plane == 0 ? DXGI_FORMAT_R8_UNORM : DXGI_FORMAT_R8G8_UNORM;
    case DXGI_FORMAT_P010:
    case DXGI_FORMAT_P016:
      return plane == 0 ? DXGI_FORMAT_R16_UNORM : DXGI_FORMAT_R16G16_UNORM;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// The plane program: the vertex stage makes one triangle covering the viewport from the vertex
// number alone; the pixel stage samples the plane view at the texel the pixel stands for.
const char kPlaneProgram[] = R"(cbuffer PlaneScale : register(b0)
{
    float4 scale;
};

struct PS_INPUT
{
    float4 position : SV_POSITION;
    float2 coord : TEXCOORD0;
};

PS_INPUT vs_main(uint id : SV_VertexID)
{
    PS_INPUT output;
    float2 corner = float2((id << 1) & 2, id & 2);
    output.position = float4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
    output.coord = corner * scale.xy;
    return output;
}

Texture2D plane : register(t0);
SamplerState pointSampler : register(s0);

float4 ps_main(PS_INPUT input) : SV_TARGET
{
    return plane.Sample(pointSampler, input.coord);
}
)";

// Format of the view through which a plane of the decoder surface is sampled.
DXGI_FORMAT planeViewFormat(DXGI_FORMAT surfaceFormat, int plane) {
  return surfaceFormat == DXGI_FORMAT_R8G8B8A8_UNORM ? surfaceFormat : planeFormat(surfaceFormat, plane);
}

Microsoft::WRL::ComPtr<ID3DBlob> compile(const char* entry, const char* target) {
  Microsoft::WRL::ComPtr<ID3DBlob> code, errors;
  const HRESULT hr = D3DCompile(kPlaneProgram, sizeof kPlaneProgram - 1, nullptr, nullptr, nullptr, entry, target,
                                D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code.GetAddressOf(), errors.GetAddressOf());
  if (FAILED(hr) || !code) {
    qCWarning(ovkWgl, "D3D11GL Interop error@%d. D3DCompile(%s): (0x%x) HRESULT:%d", __LINE__, entry, unsigned(hr), int(hr));
    return nullptr;
  }
  return code;
}

void bindTexture(GLuint texture) {
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) ctx->functions()->glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

GLInteropResource::GLInteropResource() : interop(kCalls), d3dtex(2) { d3dtex.reserve(3); }

// A plane still shared (a map without its unmap) is given back by `interop`, with the context current.
GLInteropResource::~GLInteropResource() = default;

int GLInteropResource::textureFormat(DXGI_FORMAT surfaceFormat) const {
  switch (surfaceFormat) {
    case DXGI_FORMAT_NV12:
      return 23;
    case DXGI_FORMAT_P010:
      return 35;
    case DXGI_FORMAT_P016:
      return 44;
    default:
      return -1;
  }
}

bool GLInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w,
                            int h, int plane) {
  using ovk::interop::MapFailure;
  if (is_starting_close()) return false;
  if (!surface || !texture || !d3ddev || plane < 0 || plane > 1) return failed(MapFailure::Permanent, "bad arguments");
  tex[plane] = *texture;
  D3D11_TEXTURE2D_DESC desc{};
  surface->GetDesc(&desc);
  if (!ensureTexture(desc.Format, w, h, *texture, plane)) return false;
  // A plane mapped again before its unmap gives its old registration back first.
  interop.release(plane);
  if (!registerPlane(*texture, plane)) return failed(interop.failureKind(), interop.failedCall());
  if (!fillPlane(surface.Get(), subresource, desc, w, h, plane)) {
    interop.release(plane);
    return failed(ovk::interop::MapFailure::Permanent, "the plane draw on the decoder's device");
  }
  if (!shareWithGL(plane)) return failed(interop.failureKind(), interop.failedCall());
  bindTexture(*texture);
  mapFailures.succeeded();
  return true;
}

bool GLInteropResource::unmap(GLuint texture) {
  const int plane = texture == tex[0] ? 0 : 1;
  if (!interop.registered(plane)) return false;
  bindTexture(0);
  return interop.unlock(plane);
}

bool GLInteropResource::ensureTexture(DXGI_FORMAT surfaceFormat, int w, int h, GLuint, int plane) {
  if (const char* why = ovk::interop::wglUnavailable(&g_tableRetried, ovk::interop::WGLDeviceKind::D3D11))
    return failed(ovk::interop::MapFailure::Permanent, why);
  if (surfaceFormat == format && d3dtex[plane] && width == w && height == h) return true;
  if (count == kPlaneTexturesBeforeFullRebuild) {
    d3dtex.assign(2, nullptr);
    planeTarget[0].Reset();
    planeTarget[1].Reset();
    count = 0;
  }
  if (!createPlaneTexture(surfaceFormat, w, h, plane))
    return failed(ovk::interop::MapFailure::Permanent, "ID3D11Device::CreateTexture2D");
  ++count;
  width = w;
  height = h;
  format = surfaceFormat;
  return true;
}

bool GLInteropResource::createPlaneTexture(DXGI_FORMAT surfaceFormat, int w, int h, int plane) {
  d3dtex[plane].Reset();
  planeTarget[plane].Reset();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = UINT(w);
  desc.Height = UINT(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = planeFormat(surfaceFormat, plane);
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  const HRESULT hr = d3ddev->CreateTexture2D(&desc, nullptr, d3dtex[plane].ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D11GL Interop error@%d. d3ddev->CreateTexture2D(&desc, 0, &d3dtex[plane]): (0x%x) HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  return true;
}

// One interop device serves both planes of a frame: opening a second one would orphan the first
// plane's registration.
bool GLInteropResource::registerPlane(GLuint texture, int plane) {
  return interop.open(d3ddev.Get()) && interop.registerObject(plane, d3dtex[plane].Get(), texture);
}

// Fills the plane's texture on the decoder's device. A copy cannot do it: the runtime copies only
// between formats of one group, and NV12 shares its group with none of the plane formats.
bool GLInteropResource::fillPlane(ID3D11Texture2D* surface, int subresource, const D3D11_TEXTURE2D_DESC& desc, int w,
                                  int h, int plane) {
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> source;
  if (!ensurePlaneProgram() || !planeSource(surface, subresource, desc, plane, &source)) return false;
  if (!planeTarget[plane]) {
    const HRESULT hr = d3ddev->CreateRenderTargetView(d3dtex[plane].Get(), nullptr, planeTarget[plane].GetAddressOf());
    if (FAILED(hr)) {
      qCWarning(ovkWgl, "D3D11GL Interop error@%d. d3ddev->CreateRenderTargetView(d3dtex[plane].Get(), 0, &target): (0x%x) "
               "HRESULT:%d",
               __LINE__, unsigned(hr), int(hr));
      return false;
    }
  }
  drawPlane(source.Get(), desc, w, h, plane);
  return true;
}

bool GLInteropResource::ensurePlaneProgram() {
  if (planeVS && planePS && planeSampler && planeScale) return true;
  Microsoft::WRL::ComPtr<ID3DBlob> vs = compile("vs_main", "vs_5_0");
  Microsoft::WRL::ComPtr<ID3DBlob> ps = vs ? compile("ps_main", "ps_5_0") : nullptr;
  if (!ps) return false;
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.MaxLOD = 3.402823466e+38f;
  D3D11_BUFFER_DESC bd{};
  bd.ByteWidth = 16;
  bd.Usage = D3D11_USAGE_DEFAULT;
  bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  HRESULT hr = d3ddev->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
                                          planeVS.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr))
    hr = d3ddev->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr,
                                   planePS.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = d3ddev->CreateSamplerState(&sd, planeSampler.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = d3ddev->CreateBuffer(&bd, nullptr, planeScale.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D11GL Interop error@%d. the plane program on d3ddev: (0x%x) HRESULT:%d", __LINE__, unsigned(hr), int(hr));
    planeVS.Reset();
    return false;
  }
  return true;
}

// A view of the plane of slice `subresource`: of the decoder texture when it may be sampled, else of
// a same-format copy of the slice (a copy of one format to itself is always allowed).
bool GLInteropResource::planeSource(ID3D11Texture2D* surface, int subresource, const D3D11_TEXTURE2D_DESC& desc,
                                    int plane, Microsoft::WRL::ComPtr<ID3D11ShaderResourceView>* view) {
  ID3D11Texture2D* sampled = surface;
  UINT slice = UINT(subresource) / std::max(desc.MipLevels, 1u);
  if (!(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) {
    D3D11_TEXTURE2D_DESC copyDesc{};
    if (sliceCopy) sliceCopy->GetDesc(&copyDesc);
    if (!sliceCopy || copyDesc.Width != desc.Width || copyDesc.Height != desc.Height || copyDesc.Format != desc.Format) {
      copyDesc = D3D11_TEXTURE2D_DESC{desc.Width, desc.Height, 1, 1, desc.Format, {1, 0}, D3D11_USAGE_DEFAULT,
                                      D3D11_BIND_SHADER_RESOURCE, 0, 0};
      const HRESULT hr = d3ddev->CreateTexture2D(&copyDesc, nullptr, sliceCopy.ReleaseAndGetAddressOf());
      if (FAILED(hr)) {
        qCWarning(ovkWgl, "D3D11GL Interop error@%d. d3ddev->CreateTexture2D(&desc, 0, &sliceCopy): (0x%x) HRESULT:%d", __LINE__,
                 unsigned(hr), int(hr));
        return false;
      }
    }
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> ctx;
    d3ddev->GetImmediateContext(ctx.GetAddressOf());
    ctx->CopySubresourceRegion(sliceCopy.Get(), 0, 0, 0, 0, surface, UINT(subresource), nullptr);
    sampled = sliceCopy.Get();
    slice = 0;
  }
  D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
  vd.Format = planeViewFormat(desc.Format, plane);
  vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
  vd.Texture2DArray = {0, 1, slice, 1};
  const HRESULT hr = d3ddev->CreateShaderResourceView(sampled, &vd, view->ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D11GL Interop error@%d. d3ddev->CreateShaderResourceView(surface, &desc, &view): (0x%x) HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  return true;
}

// The visible w x h of the slice into the top-left corner of the plane's texture: all of it for
// luma, w/2 x h/2 texels for chroma, which is where QtAV samples the chroma plane.
void GLInteropResource::drawPlane(ID3D11ShaderResourceView* source, const D3D11_TEXTURE2D_DESC& desc, int w, int h,
                                  int plane) {
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> ctx;
  d3ddev->GetImmediateContext(ctx.GetAddressOf());
  const float scale[4] = {float(w) / float(desc.Width), float(h) / float(desc.Height), 0.0f, 0.0f};
  ctx->UpdateSubresource(planeScale.Get(), 0, nullptr, scale, 0, 0);
  const bool chroma = plane == 1 && desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM;
  const D3D11_VIEWPORT viewport{0.0f, 0.0f, float(chroma ? w / 2 : w), float(chroma ? h / 2 : h), 0.0f, 1.0f};
  ID3D11RenderTargetView* target = planeTarget[plane].Get();
  ID3D11Buffer* constants = planeScale.Get();
  ID3D11SamplerState* sampler = planeSampler.Get();
  ctx->IASetInputLayout(nullptr);
  ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  ctx->VSSetShader(planeVS.Get(), nullptr, 0);
  ctx->VSSetConstantBuffers(0, 1, &constants);
  ctx->PSSetShader(planePS.Get(), nullptr, 0);
  ctx->PSSetShaderResources(0, 1, &source);
  ctx->PSSetSamplers(0, 1, &sampler);
  ctx->OMSetRenderTargets(1, &target, nullptr);
  ctx->RSSetViewports(1, &viewport);
  ctx->Draw(3, 0);
  // Neither view stays bound: the plane texture is GL's from the lock on, the slice the decoder's.
  ID3D11ShaderResourceView* noView = nullptr;
  ctx->PSSetShaderResources(0, 1, &noView);
  ctx->OMSetRenderTargets(0, nullptr, nullptr);
}

// The hand-off of the Direct3D work to GL: the lock is where the extension lets GL read what the
// device wrote before it.
bool GLInteropResource::shareWithGL(int plane) { return interop.lock(plane); }

bool GLInteropResource::failed(ovk::interop::MapFailure kind, const char* why) {
  mapFailures.failed(this, kind, why);
  return false;
}

}  // namespace d3d11
