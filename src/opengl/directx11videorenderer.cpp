/*
 * Draws the current video frame as a textured quad with Direct3D 11, converting YUV to RGB in the
 * pixel shader. Render() drives the work: it creates the fixed device objects on first use, reads
 * the frame's size and formats, rebuilds shaders and textures if they are out of date, uploads the
 * planes, then refits the quad and draws. The steps share dirty flags, and a step that fails
 * leaves its flag raised so that the next Render() tries again. Planes arrive either by a copy
 * into a shared texture or through mapped memory, and copyType_ decides which. A device has to be
 * set before anything can be created, and failed device calls go through NoteFailure(), which
 * tells a lost device from an ordinary error.
 */
#include "directx11videorenderer.h"

#include <d3d11.h>
#include <d3d11_4.h>
#include <d3dcompiler.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <cfloat>
#include <cstring>

#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "threadcheck.h"

using Microsoft::WRL::ComPtr;

namespace {

// Has to agree with VS_INPUT in the shader and with the byte offsets 0, 8 and 16 in
// InitializeShader(); a new field means changing all three.
struct Vertex {
  float position[2];
  float coord[2];
  float color[3];
};
static_assert(sizeof(Vertex) == 28, "vertex layout is 28 bytes");

// Corners run bottom left, bottom right, top right, top left, with v growing downwards in the
// texture. UpdateVertices() keeps only the colours from here and overwrites positions and
// coordinates, so its own tables must use the same corner order.
const Vertex kVertexTemplate[4] = {
    {{-1.0f, -1.0f}, {0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}},
    {{1.0f, -1.0f}, {1.0f, 1.0f}, {0.0f, 128.0f / 255.0f, 0.0f}},
    {{1.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}},
    {{-1.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
};

// Two triangles that share the diagonal from corner 1 to corner 3. Both run the same way round, so
// face culling treats them alike.
const uint16_t kIndices[6] = {0, 1, 3, 1, 2, 3};

// Mirrors the shader's b0 buffer byte for byte: 64 bytes of matrix and 16 of opacity. Direct3D
// wants constant buffer sizes in multiples of 16, which is why opacity takes four floats although
// the shaders read only the first.
struct Constants {
  float mat[16];
  float opacity[4];
};
static_assert(sizeof(Constants) == 80, "constant buffer is 80 bytes");

// The pixel stage's second constant buffer (b1): the frame's YUV to RGB conversion, one row per
// colour channel (xyz the Y, U, V weights, w the offset). A constant rather than a shader per
// matrix and range: the shaders are built once per format whatever the frames' descriptions.
struct ColorConstants {
  // Four floats per row fill one 16-byte shader register, so the array lines up with float4
  // yuvRows[3] without padding.
  float rows[3][4];
};
static_assert(sizeof(ColorConstants) == 48, "colour buffer is 48 bytes");

ColorConstants colorConstantsOf(const ovkcolor::YuvToRgb& c) {
  ColorConstants k;
  for (int i = 0; i < 3; ++i) {
    k.rows[i][0] = c.m[i][0];
    k.rows[i][1] = c.m[i][1];
    k.rows[i][2] = c.m[i][2];
    k.rows[i][3] = c.offset[i];
  }
  return k;
}

// One row per software format: plane textures and views, and their formats.
struct PlaneLayout {
  int swFormat;
  int textures;
  // May exceed the number of textures: the extra views then look at texture 0 through another
  // format.
  int views;
  DXGI_FORMAT textureFormat[4];
  DXGI_FORMAT viewFormat[4];
};

// In the NV12 row a single texture carries both planes: the R8 view selects the luma plane and the
// R8G8 view the interleaved chroma plane. The order of the views is the order of the shader's t
// registers.
const PlaneLayout kPlaneLayouts[] = {
    {TX_PIX_FMT_YUV420P, 3, 3,
     {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM},
     {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM}},
    {TX_PIX_FMT_NV12, 1, 2, {DXGI_FORMAT_NV12}, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM}},
    {TX_PIX_FMT_BGRA, 1, 1, {DXGI_FORMAT_B8G8R8A8_UNORM}, {DXGI_FORMAT_B8G8R8A8_UNORM}},
};

// Returns null for a format without a row, which the callers report as unsupported.
const PlaneLayout* planeLayout(int swFormat) {
  for (const PlaneLayout& l : kPlaneLayouts)
    if (l.swFormat == swFormat) return &l;
  return nullptr;
}

// NV12 where the driver has no dynamic NV12 textures: the planes in textures of their own, seen by
// the same views (and so the same pixel shader) as the planes of one NV12 texture.
const PlaneLayout kNV12AsPlanes = {TX_PIX_FMT_NV12, 2, 2,
                                   {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM},
                                   {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM}};

// The flag matters for NV12 alone. Callers pass it only for memory copies, since the hardware copy
// writes into one NV12 texture.
const PlaneLayout* planeLayout(int swFormat, bool nv12AsPlanes) {
  return swFormat == TX_PIX_FMT_NV12 && nv12AsPlanes ? &kNV12AsPlanes : planeLayout(swFormat);
}

// Head of every shader, holding the whole vertex stage. The matrix must take the quad's positions
// straight to clip space, as nothing else is applied to them. HLSL packs matrices by column unless
// told otherwise, so the 16 floats are read as four columns. The pixel stage reads opacity from
// this same buffer, so b0 has to be bound to both stages.
const char kCommonSource[] = R"(cbuffer ConstantBuffer : register(b0)
{
    matrix mat;
    float4 opacity;
};

struct VS_INPUT
{
    float2 position : POSITION;
    float2 coord : TEXCOORD0;
    float3 color : COLOR;
};

struct PS_INPUT
{
    float4 position : SV_POSITION;
    float2 coord : TEXCOORD0;
    float4 color : COLOR;
};

PS_INPUT vs_main(VS_INPUT input)
{
    PS_INPUT output;
    output.position = mul(mat, float4(input.position, 1.0, 1.0));
    output.coord = input.coord;
    output.color = float4(input.color, 1.0);
    return output;
}
)";

// Must come before the pixel shader in the joined source, because ps_main calls yuvToRgb(). The
// register and the row layout follow ColorConstants.
const char kYuvToRgbSource[] = R"(
cbuffer ColorBuffer : register(b1)
{
    float4 yuvRows[3];
};

float3 yuvToRgb(float3 yuv)
{
    return float3(dot(yuvRows[0].xyz, yuv) + yuvRows[0].w, dot(yuvRows[1].xyz, yuv) + yuvRows[1].w,
                  dot(yuvRows[2].xyz, yuv) + yuvRows[2].w);
}
)";

// The output is scaled by the opacity in every format: with the premultiplied blend that is how the
// item's opacity reaches the screen.
const char kYuv420pSource[] = R"(
Texture2D texture_y : register(t0);
SamplerState sampler_y : register(s0);
Texture2D texture_u : register(t1);
SamplerState sampler_u : register(s1);
Texture2D texture_v : register(t2);
SamplerState sampler_v : register(s2);

float4 ps_main(PS_INPUT input) : SV_TARGET
{
    float3 yuv = float3(texture_y.Sample(sampler_y, input.coord).r, texture_u.Sample(sampler_u, input.coord).r,
                        texture_v.Sample(sampler_v, input.coord).r);
    return float4(yuvToRgb(yuv), 1.0) * opacity.r;
}
)";

// Works for one NV12 texture and for two separate plane textures alike, since it sees only an R8
// and an R8G8 view.
const char kNv12Source[] = R"(
Texture2D<float> texture_y : register(t0);
SamplerState sampler_y : register(s0);
Texture2D<float2> texture_uv : register(t1);
SamplerState sampler_uv : register(s1);

float4 ps_main(PS_INPUT input) : SV_TARGET
{
    float2 uv = texture_uv.Sample(sampler_uv, input.coord);
    float3 yuv = float3(texture_y.Sample(sampler_y, input.coord), uv.x, uv.y);
    return float4(yuvToRgb(yuv), 1.0) * opacity.r;
}
)";

// Needs no colour matrix. The blend adds the source colour unscaled, so the texel's colour counts
// as already multiplied by its alpha. At opacity 0.5, a texel with red 0.4 and alpha 0.8 comes out
// as 0.2 and 0.4, and 0.6 of the background remains.
const char kBgraSource[] = R"(
Texture2D<float4> tex : register(t0);
SamplerState samp : register(s0);

float4 ps_main(PS_INPUT input) : SV_TARGET
{
    return tex.Sample(samp, input.coord) * opacity.r;
}
)";

const void* self(const DirectX11VideoRenderer* r) { return static_cast<const void*>(r); }

int blobSize(ID3DBlob* b) { return b ? int(b->GetBufferSize()) : 0; }

// The compiler's text with its length; none gives length 0.
int errorLength(ID3DBlob* e) { return e ? int(strnlen(static_cast<const char*>(e->GetBufferPointer()), e->GetBufferSize())) : 0; }
// Print this only together with errorLength(), which bounds the read to the blob's size.
const char* errorText(ID3DBlob* e) { return e ? static_cast<const char*>(e->GetBufferPointer()) : ""; }

}  // namespace

// Each ComPtr holds one reference, so resetting or overwriting it gives that reference back.
struct DirectX11VideoRenderer::Objects {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11VertexShader> vertexShader;
  ComPtr<ID3D11PixelShader> pixelShader;
  ComPtr<ID3D11InputLayout> inputLayout;
  ComPtr<ID3D11BlendState> blendState;
  ComPtr<ID3D11Buffer> vertexBuffer;
  ComPtr<ID3D11Buffer> indexBuffer;
  ComPtr<ID3D11Buffer> constantBuffer;
  ComPtr<ID3D11Buffer> colorBuffer;  // pixel stage b1: ColorConstants
  // Has to change together with the buffer: Render() skips the upload when the new values equal
  // these.
  ColorConstants color{};            // what colorBuffer holds
  // Four slots match the arrays in PlaneLayout and in Render(). A layout fills the first ones and
  // the rest stay null.
  ComPtr<ID3D11Texture2D> textures[4];
  ComPtr<ID3D11ShaderResourceView> views[4];
  ComPtr<ID3D11SamplerState> samplers[4];
};

// No buffers, shaders or textures are made here; that waits for the first Render() with a valid
// viewport and a frame. A null device is accepted, and Initialize() then refuses until SetDevice()
// supplies one.
DirectX11VideoRenderer::DirectX11VideoRenderer(ID3D11Device* device, ID3D11DeviceContext* context)
    : d_(new Objects) {
  SetMatrix(QMatrix4x4());
  SetOpacity(1.0f);
  SetDevice(device, context);
}

DirectX11VideoRenderer::~DirectX11VideoRenderer() {
  Uninitialize();
  const long long duration = static_cast<long long>(lastRenderTime_ - firstRenderTime_);
  // A renderer that never drew (or drew within one millisecond) has no rate to report.
  const float avgFps = duration > 0 ? float(frameCount_) * 1000.0f / float(duration) : 0.0f;
  // Counts draws, not frames: drawing the same frame again raises renderCount_ as well. 600 draws
  // over 10000 ms give 600 * 1000 / 10000 = 60.
  const float avgRenderFps = duration > 0 ? float(renderCount_) * 1000.0f / float(duration) : 0.0f;
  LOGFMTI("[Render Stat] fps - this: %p, duration: %lld, frame count: %d, render count: %d, update texture count: "
          "%d, avg fps: %.2f, avg render fps: %.2f",
          self(this), duration, int(frameCount_), int(renderCount_), int(updateTextureCount_), double(avgFps),
          double(avgRenderFps));
  d_->context.Reset();
  d_->device.Reset();
}

// Stores the pair and works out whether NV12 textures can be shared. It rebuilds nothing: Direct3D
// objects belong to the device that made them, so Uninitialize() has to come before a change of
// device.
void DirectX11VideoRenderer::SetDevice(ID3D11Device* device, ID3D11DeviceContext* context) {
  d_->device = device;
  d_->context = context;
  // Cleared first because ProbeAdapter() leaves the id alone on failure. An adapter that can't be
  // identified then keeps id 0 and ends up without sharing.
  vendorId_ = 0;
  nv12SharingSupported_ = 0;
  if (!device) return;
  ProbeAdapter(device);
  D3D11_FEATURE_DATA_D3D11_OPTIONS4 options4 = {};
  // A runtime that does not know this feature query returns an error, and sharing stays off.
  if (SUCCEEDED(device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS4, &options4, sizeof(options4))))
    nv12SharingSupported_ = options4.ExtendedNV12SharedTextureSupported ? 1 : 0;
  // The feature bit is not enough: sharing is kept for this one vendor id. The result decides
  // between HWCopy and MemCopy in UpdateFrameInfo().
  if (vendorId_ != 0x8086) nv12SharingSupported_ = 0;
  LOGFMTI("this: %p, gpu type: %d, nv12 shared texdture supported: %d", self(this), int(vendorId_),
          nv12SharingSupported_);
}

// Goes from the device to its DXGI adapter and reads the description there. Each failure is logged
// and ends the probe without touching vendorId_; the renderer still works, through memory copies.
void DirectX11VideoRenderer::ProbeAdapter(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgiDevice;
  HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgiDevice.GetAddressOf()));
  if (FAILED(hr)) {
    LOGFMTE("get IDXGIDevice failed - hr: 0x%x", unsigned(hr));
    return;
  }
  ComPtr<IDXGIAdapter> adapter;
  hr = dxgiDevice->GetAdapter(adapter.GetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("GetAdapter failed - hr: 0x%x", unsigned(hr));
    return;
  }
  ComPtr<IDXGIAdapter1> adapter1;
  hr = adapter->QueryInterface(__uuidof(IDXGIAdapter1), reinterpret_cast<void**>(adapter1.GetAddressOf()));
  if (FAILED(hr)) {
    LOGFMTE("Get IDXGIAdapter1 failed - hr: 0x%x", unsigned(hr));
    return;
  }
  DXGI_ADAPTER_DESC1 desc;
  hr = adapter1->GetDesc1(&desc);
  if (FAILED(hr)) {
    LOGFMTE("GetDesc1 failed - hr: 0x%x", unsigned(hr));
    return;
  }
  // The description is a fixed array of 128 characters; the last is forced to zero so that %ls is
  // sure to stop.
  desc.Description[127] = L'\0';
  LOGFMTI("this: %p, desc: %ls, vid: %x, pid: %x", self(this), desc.Description, desc.VendorId, desc.DeviceId);
  vendorId_ = desc.VendorId;
}

// Called after a failed device call to find out whether the device itself is gone. Once the loss
// is recorded further calls return at once, so it is logged a single time.
void DirectX11VideoRenderer::NoteFailure(long hr) {
  if (IsDeviceLost() || !d_->device) return;
  const HRESULT reason = d_->device->GetDeviceRemovedReason();
  // Either sign is enough: the error code itself, or a removal reason that is a failure.
  // E_INVALIDARG on a working device returns here, while S_OK passed in with a failing reason
  // still marks the device as lost.
  if (hr != DXGI_ERROR_DEVICE_REMOVED && hr != DXGI_ERROR_DEVICE_RESET && SUCCEEDED(reason)) return;
  LOGFMTE("GetDeviceRemovedReason - this: %p, hr: 0x%x", self(this), unsigned(reason));
  SetDeviceLost();
}

// Creates what does not depend on the frame's format; shaders and textures are left to
// TextureStep(). If a step fails, initialized_ stays false and a later call starts over, replacing
// whatever was already made.
bool DirectX11VideoRenderer::Initialize() {
  if (initialized_.load()) return true;
  if (!d_->device || !d_->context) {
    LOGFMTE("invalid device or context - this: %p, device: %p, context: %p", self(this),
            static_cast<void*>(d_->device.Get()), static_cast<void*>(d_->context.Get()));
    return false;
  }
  ID3D11Device* device = d_->device.Get();

  D3D11_BLEND_DESC blend = {};
  blend.AlphaToCoverageEnable = FALSE;
  blend.IndependentBlendEnable = FALSE;
  blend.RenderTarget[0].BlendEnable = TRUE;
  // Premultiplied blending: the source is added as it is and the background is scaled by one minus
  // the source alpha. White video at opacity 0.25 over a background of 0.4 gives 0.25 + 0.4 * 0.75
  // = 0.55. Scaling by source alpha here would apply the opacity twice.
  blend.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
  blend.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
  blend.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
  blend.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
  blend.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
  blend.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
  blend.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  HRESULT hr = device->CreateBlendState(&blend, d_->blendState.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateBlendState failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }

  // This description is reused for all four buffers, with only size, bind flag and data changed.
  // Default usage is what lets UpdateSubresource() rewrite the contents later.
  D3D11_BUFFER_DESC desc = {};
  desc.ByteWidth = sizeof(kVertexTemplate);
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_VERTEX_BUFFER;
  D3D11_SUBRESOURCE_DATA data = {kVertexTemplate, 0, 0};
  hr = device->CreateBuffer(&desc, &data, d_->vertexBuffer.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateBuffer(vertex) failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }

  desc.ByteWidth = sizeof(kIndices);
  desc.BindFlags = D3D11_BIND_INDEX_BUFFER;
  data.pSysMem = kIndices;
  hr = device->CreateBuffer(&desc, &data, d_->indexBuffer.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateBuffer(index) failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }

  // Starts from the current matrix and opacity, so the buffer holds valid values even before
  // Render() finds uniformDirty_ raised.
  Constants constants;
  std::memcpy(constants.mat, transform_, sizeof(constants.mat));
  constants.opacity[0] = opacity_;
  constants.opacity[1] = constants.opacity[2] = constants.opacity[3] = 1.0f;
  desc.ByteWidth = sizeof(Constants);
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  data.pSysMem = &constants;
  hr = device->CreateBuffer(&desc, &data, d_->constantBuffer.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateBuffer(const) failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }

  // A starting value only: Render() replaces it as soon as a frame asks for other coefficients.
  const ColorConstants color = colorConstantsOf(ovkcolor::nativeDefault());
  desc.ByteWidth = sizeof(ColorConstants);
  data.pSysMem = &color;
  hr = device->CreateBuffer(&desc, &data, d_->colorBuffer.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateBuffer(color) failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }
  // Recorded only once the buffer exists, so that the comparison in Render() describes this buffer
  // and not an earlier one.
  d_->color = color;
  initialized_.store(true);
  return true;
}

// Keeps device and context, so Initialize() can run again on the same device. Does nothing unless
// Initialize() has completed.
void DirectX11VideoRenderer::Uninitialize() {
  if (!initialized_.load()) return;
  ReleaseShaders();
  ReleaseTextures();
  d_->blendState.Reset();
  d_->vertexBuffer.Reset();
  d_->indexBuffer.Reset();
  d_->constantBuffer.Reset();
  d_->colorBuffer.Reset();
  initialized_.store(false);
}

// The order of the pieces matters: the common part declares PS_INPUT and opacity, which the pixel
// shaders use. An unknown format gives an empty string, which CompileShader() treats as failure.
std::string DirectX11VideoRenderer::GetShaderSource(int swFormat) {
  switch (swFormat) {
    case TX_PIX_FMT_YUV420P:
      return std::string(kCommonSource) + kYuvToRgbSource + kYuv420pSource;
    case TX_PIX_FMT_NV12:
      return std::string(kCommonSource) + kYuvToRgbSource + kNv12Source;
    case TX_PIX_FMT_BGRA:
      return std::string(kCommonSource) + kBgraSource;
    default:
      return std::string();
  }
}

bool DirectX11VideoRenderer::CompileShader(int swFormat, ID3DBlob** vs, ID3DBlob** ps) {
  if (!vs || !ps) return false;
  const std::string source = GetShaderSource(swFormat);
  if (source.empty()) {
    LOGFMTE("Load shader failed - format: %d", swFormat);
    return false;
  }
  return CompileShaderSource(source, vs, ps);
}

// Compiles both stages from the same text, by entry point. The outputs are written only when both
// succeed, and the caller then owns one reference to each blob.
bool DirectX11VideoRenderer::CompileShaderSource(const std::string& source, ID3DBlob** vs, ID3DBlob** ps) {
  if (!vs || !ps || source.empty()) return false;
  ComPtr<ID3DBlob> vsCode, psCode, errors;
  HRESULT hr = D3DCompile(source.data(), source.size(), nullptr, nullptr, nullptr, "vs_main", "vs_5_0",
                          D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, vsCode.GetAddressOf(), errors.GetAddressOf());
  if (FAILED(hr) || !vsCode) {
    LOGFMTE("compile vertex shader failed - shader: %s, hr: 0x%x, error: %.*s", source.c_str(), unsigned(hr),
            errorLength(errors.Get()), errorText(errors.Get()));
    return false;
  }
  // A successful compile can still leave a blob of warnings. GetAddressOf() does not release what
  // the pointer holds, so without the reset that blob would leak.
  errors.Reset();
  hr = D3DCompile(source.data(), source.size(), nullptr, nullptr, nullptr, "ps_main", "ps_5_0",
                  D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, psCode.GetAddressOf(), errors.GetAddressOf());
  if (FAILED(hr) || !psCode) {
    LOGFMTE("compile pixel shader failed - shader: %s, hr: 0x%x, error: %.*s", source.c_str(), unsigned(hr),
            errorLength(errors.Get()), errorText(errors.Get()));
    return false;
  }
  if (blobSize(vsCode.Get()) == 0 || blobSize(psCode.Get()) == 0) {
    LOGFMTE("invalid shader size - vs size: %d, ps size: %d", blobSize(vsCode.Get()), blobSize(psCode.Get()));
    return false;
  }
  *vs = vsCode.Detach();
  *ps = psCode.Detach();
  return true;
}

// Builds both shaders and the input layout for swFormat_. It uses the device without a check, so
// Initialize() must have succeeded first, as it has when Render() gets here.
bool DirectX11VideoRenderer::InitializeShader() {
  ComPtr<ID3DBlob> vs, ps;
  if (!CompileShader(swFormat_, vs.GetAddressOf(), ps.GetAddressOf())) {
    LOGFMTE("CompileShader failed - this: %p", self(this));
    return false;
  }
  ID3D11Device* device = d_->device.Get();
  HRESULT hr = device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
                                          d_->vertexShader.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateVertexShader failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }
  hr = device->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr,
                                 d_->pixelShader.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreatePixelShader failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }
  // Offsets follow Vertex: two floats of position end at 8, two of coordinates at 16, and three of
  // colour fill the rest up to 28.
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
  };
  // Direct3D checks the elements against the input signature in the vertex shader's bytecode, so
  // the blob has to live until this call.
  hr = device->CreateInputLayout(elements, 3, vs->GetBufferPointer(), vs->GetBufferSize(),
                                 d_->inputLayout.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateInputLayout failed - this: %p, hr: 0x%x", self(this), unsigned(hr));
    NoteFailure(hr);
    return false;
  }
  return true;
}

void DirectX11VideoRenderer::ReleaseShaders() {
  d_->vertexShader.Reset();
  d_->pixelShader.Reset();
  d_->inputLayout.Reset();
}

// Fits the quad into the viewport and expresses rotation and mirroring through texture coordinates
// alone. Render() calls it after a successful upload, so when an earlier step fails
// transformDirty_ stays raised for the next draw.
void DirectX11VideoRenderer::UpdateVertices() {
  if (!TakeFlag(transformDirty_)) return;
  // The picture's shape: pixels that are not square widen or narrow it.
  float aspect = float(frameWidth_) * sampleAspect_ / float(frameHeight_);
  // On its side, the picture's height runs across the screen, so the ratio is inverted: 1920x1080
  // with square pixels has 1.778 upright and 0.5625 after 90 degrees.
  if (rotation_ % 180 != 0) aspect = float(double(frameHeight_) / (double(frameWidth_) * double(sampleAspect_)));
  int left, top, right, bottom;
  ComputeFitRect(QSize(viewportWidth_, viewportHeight_), aspect, left, top, right, bottom);
  const float positions[4][2] = {{float(left), float(bottom)},
                                 {float(right), float(bottom)},
                                 {float(right), float(top)},
                                 {float(left), float(top)}};
  static const float coords[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // Each row names the texture corner that each screen corner shows. In row 1 the bottom left
  // corner takes entry 1, the picture's bottom right, which is a clockwise quarter turn.
  static const int orders[4][4] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}};
  // Only quarter turns have an order; other angles, negative ones included, take the nearest
  // quarter turn below in the positive sense.
  const int quarter = ((rotation_ / 90) % 4 + 4) % 4;
  int order[4] = {orders[quarter][0], orders[quarter][1], orders[quarter][2], orders[quarter][3]};
  // Swapping left and right after the turn mirrors the picture as seen on screen, whatever the
  // rotation. For a quarter turn {1, 2, 3, 0} becomes {2, 1, 0, 3}. The positions stay put, so the
  // triangles keep their winding.
  if (mirrored_) {
    std::swap(order[0], order[1]);
    std::swap(order[2], order[3]);
  }
  Vertex vertices[4];
  for (int i = 0; i < 4; ++i) {
    vertices[i] = kVertexTemplate[i];
    vertices[i].position[0] = positions[i][0];
    vertices[i].position[1] = positions[i][1];
    vertices[i].coord[0] = coords[order[i]][0];
    vertices[i].coord[1] = coords[order[i]][1];
  }
  d_->context->UpdateSubresource(d_->vertexBuffer.Get(), 0, nullptr, vertices, 0, 0);
}

// The order of steps is fixed: frame info sets the sizes and the copy type, TextureStep() builds
// textures from them, and the upload fills those textures. With no valid viewport or no frame the
// target is cleared; a later failure returns without drawing.
void DirectX11VideoRenderer::Render() {
  OVK_DCHECK_AFFINITY(renderThread_);
  if (!IsViewportValid()) {
    Clear();
    return;
  }
  std::shared_ptr<TxVideoImageBuffer> frame = GetFrame();
  if (!frame) {
    Clear();
    return;
  }
  if (!initialized_.load() && !Initialize()) return;
  if (frameDirty_.load()) UpdateFrameInfo(frame);
  if (!TextureStep()) return;
  if (!UpdateTextures(frame)) {
    LOGFMTE("UpdateTextures failed - this: %p", self(this));
    // The two copy types need different textures: a shared one can't be mapped by the CPU, so they
    // are rebuilt before the frame is uploaded again from memory.
    if (copyType_ == HWCopy) {
      copyType_ = MemCopy;
      ReleaseTextures();
      if (!CreateTextures()) {
        // The old textures are already released; without this flag TextureStep() would take the
        // missing ones for ready on the next draw.
        RaiseFlag(sizeDirty_);
        return;
      }
      if (!UpdateTextures(frame))
        LOGFMTE("Switch from HWCopy to MemCopy UpdateTextures failed, why? - this: %p", self(this));
    }
    // This pass draws nothing even if the second upload worked; the filled textures serve the next
    // Render().
    return;
  }
  UpdateVertices();
  ID3D11DeviceContext* context = d_->context.Get();
  if (TakeFlag(uniformDirty_)) {
    Constants constants;
    std::memcpy(constants.mat, transform_, sizeof(constants.mat));
    constants.opacity[0] = opacity_;
    constants.opacity[1] = constants.opacity[2] = constants.opacity[3] = 1.0f;
    context->UpdateSubresource(d_->constantBuffer.Get(), 0, nullptr, &constants, 0, 0);
  }
  // The coefficients come from the frame, since its colour description can change while the pixel
  // format stays the same. The struct is floats without padding, so memcmp is sound; a 0 against a
  // -0 costs one extra upload at most.
  const ColorConstants color = colorConstantsOf(frame->colorDescription().nativeCoefficients());
  if (std::memcmp(&color, &d_->color, sizeof color) != 0) {
    context->UpdateSubresource(d_->colorBuffer.Get(), 0, nullptr, &color, 0, 0);
    d_->color = color;
  }
  // Clamped to the length of the arrays below, so the bind calls can't read past them.
  const UINT planes = UINT(std::max(0, std::min(4, pixelFormat_.planeCount())));
  ID3D11ShaderResourceView* views[4] = {d_->views[0].Get(), d_->views[1].Get(), d_->views[2].Get(),
                                        d_->views[3].Get()};
  ID3D11SamplerState* samplers[4] = {d_->samplers[0].Get(), d_->samplers[1].Get(), d_->samplers[2].Get(),
                                     d_->samplers[3].Get()};
  const FLOAT blendFactor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const UINT stride = sizeof(Vertex);
  const UINT offset = 0;
  ID3D11Buffer* vertexBuffer = d_->vertexBuffer.Get();
  ID3D11Buffer* constantBuffer = d_->constantBuffer.Get();
  // Binds the shaders, buffers and blend state on each draw rather than relying on what the
  // context last held, and does not restore them afterwards. Viewport, render target and
  // rasterizer state are not set here, so the draw uses whatever is bound.
  context->VSSetShader(d_->vertexShader.Get(), nullptr, 0);
  context->PSSetShader(d_->pixelShader.Get(), nullptr, 0);
  context->IASetInputLayout(d_->inputLayout.Get());
  context->OMSetBlendState(d_->blendState.Get(), blendFactor, 0xFFFFFFFF);
  context->PSSetShaderResources(0, planes, views);
  context->PSSetSamplers(0, planes, samplers);
  context->IASetVertexBuffers(0, 1, &vertexBuffer, &stride, &offset);
  context->IASetIndexBuffer(d_->indexBuffer.Get(), DXGI_FORMAT_R16_UINT, 0);
  context->VSSetConstantBuffers(0, 1, &constantBuffer);
  // The pixel stage needs b0 for the opacity and b1 for the colour rows. The BGRA shader declares
  // no b1 and ignores it.
  ID3D11Buffer* pixelConstants[2] = {constantBuffer, d_->colorBuffer.Get()};
  context->PSSetConstantBuffers(0, 2, pixelConstants);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->DrawIndexed(6, 0, 0);

  const int64_t now = ostrel::wallMs();
  // Zero means nothing has been drawn yet. Starting one millisecond early gives even a single draw
  // a span: a draw at 5000 stores 4999 and 5000.
  if (firstRenderTime_ == 0) firstRenderTime_ = now - 1;
  ++renderCount_;
  lastRenderTime_ = now;
}

// Brings shaders and textures in line with the current format and size. A change of size alone
// keeps the shaders, which depend only on the format.
bool DirectX11VideoRenderer::TextureStep() {
  if (!sizeDirty_.load() && !formatDirty_.load()) return true;
  if (formatDirty_.load()) {
    ReleaseShaders();
    if (!InitializeShader()) {
      LOGFMTE("InitializeShader failed - this: %p", self(this));
      return false;
    }
  }
  ReleaseTextures();
  if (!CreateTextures()) {
    LOGFMTE("CreateTextures failed - this: %p", self(this));
    return false;
  }
  // Dropped only now that everything exists; a failure above leaves them raised and the next
  // Render() repeats the work.
  TakeFlag(sizeDirty_);
  TakeFlag(formatDirty_);
  return true;
}

// Has to run before TextureStep(), because copyType_ decides the usage flags of the textures.
bool DirectX11VideoRenderer::UpdateFrameInfo(const std::shared_ptr<TxVideoImageBuffer>& frame) {
  const int oldWidth = frameWidth_;
  const int oldHeight = frameHeight_;
  if (!VideoRenderer::UpdateFrameInfo(frame)) return false;
  // A new frame size also means a new aspect: the quad is fitted again, or a stream that changes
  // resolution would stay stretched until the item is resized.
  if (frameWidth_ != oldWidth || frameHeight_ != oldHeight) RaiseFlag(transformDirty_);
  // The shared texture path needs a hardware format other than DXVA2 and an adapter that passed
  // the checks in SetDevice(); everything else goes through memory.
  if (hwFormat_ == TX_PIX_FMT_NONE || hwFormat_ == TX_PIX_FMT_DXVA2_VLD)
    copyType_ = MemCopy;
  else
    copyType_ = nv12SharingSupported_ ? HWCopy : MemCopy;
  return true;
}

// Creates textures, then views on them, then one sampler per view. On failure it may leave some
// slots filled; TextureStep() releases them all before it tries again.
bool DirectX11VideoRenderer::CreateTextures() {
  const PlaneLayout* layout = planeLayout(swFormat_, copyType_ == MemCopy && nv12AsPlanes_);
  if (!layout) {
    LOGFMTE("unsupport format - this: %p, sw format: %d", self(this), swFormat_);
    return false;
  }
  ID3D11Device* device = d_->device.Get();
  for (int i = 0; i < layout->textures; ++i) {
    D3D11_TEXTURE2D_DESC desc = {};
    // Further planes hold chroma at half the size each way: 1920x1080 luma goes with 960x540. A
    // single NV12 texture takes the full size, its format accounting for the chroma.
    desc.Width = UINT(i == 0 ? frameWidth_ : frameWidth_ / 2);
    desc.Height = UINT(i == 0 ? frameHeight_ : frameHeight_ / 2);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = layout->textureFormat[i];
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // Memory copies need a dynamic texture that the CPU can map for writing. A hardware copy needs
    // a default texture marked as shared, so that another device can open it.
    if (copyType_ == MemCopy) {
      desc.Usage = D3D11_USAGE_DYNAMIC;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
      desc.MiscFlags = 0;
    } else {
      desc.Usage = D3D11_USAGE_DEFAULT;
      desc.CPUAccessFlags = 0;
      desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    }
    const HRESULT hr = device->CreateTexture2D(&desc, nullptr, d_->textures[i].ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      LOGFMTE("CreateTexture2D failed - this: %p, sw format: %d, plane: %d, hr: 0x%x, format: %d, size: (%dx%d)",
              self(this), swFormat_, i, unsigned(hr), int(desc.Format), int(desc.Width), int(desc.Height));
      NoteFailure(hr);
      // An even-sized dynamic NV12 texture refused as invalid: the driver has none (odd sizes
      // are invalid everywhere and stay refused).
      if (hr == E_INVALIDARG && desc.Format == DXGI_FORMAT_NV12 && desc.Usage == D3D11_USAGE_DYNAMIC &&
          desc.Width % 2 == 0 && desc.Height % 2 == 0) {
        // The flag stays set, so later rebuilds go straight to two textures. The call below can't
        // recurse again: its layout uses R8 and R8G8, and this branch requires the NV12 format.
        nv12AsPlanes_ = true;
        LOGFMTW("dynamic NV12 textures unsupported, NV12 goes up as two plane textures - this: %p", self(this));
        return CreateTextures();
      }
      return false;
    }
  }
  for (int i = 0; i < layout->views; ++i) {
    // With one NV12 texture both views use texture 0, and the view format picks the plane; with
    // separate planes view i uses texture i.
    ID3D11Texture2D* texture = d_->textures[i < layout->textures ? i : 0].Get();
    D3D11_SHADER_RESOURCE_VIEW_DESC desc = {};
    desc.Format = layout->viewFormat[i];
    desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MostDetailedMip = 0;
    desc.Texture2D.MipLevels = 1;
    HRESULT hr = device->CreateShaderResourceView(texture, &desc, d_->views[i].ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      LOGFMTE("CreateShaderResourceView failed - this: %p, sw format: %d, plane: %d, hr: 0x%x, format: %d",
              self(this), swFormat_, i, unsigned(hr), int(desc.Format));
      NoteFailure(hr);
      return false;
    }
  }
  // Clamping keeps the linear filter from blending in pixels of the opposite edge at the picture's
  // border.
  for (int i = 0; i < layout->views; ++i) {
    D3D11_SAMPLER_DESC desc = {};
    desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.MipLODBias = 0.0f;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    desc.BorderColor[0] = desc.BorderColor[1] = desc.BorderColor[2] = desc.BorderColor[3] = 1.0f;
    desc.MinLOD = 0.0f;
    desc.MaxLOD = FLT_MAX;
    HRESULT hr = device->CreateSamplerState(&desc, d_->samplers[i].ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      LOGFMTE("CreateSamplerState failed - this: %p, sw format: %d, plane: %d, hr: 0x%x, format: %d", self(this),
              swFormat_, i, unsigned(hr), int(layout->viewFormat[i]));
      NoteFailure(hr);
      return false;
    }
  }
  return true;
}

// Clears all four slots rather than those of the current layout, as the format may have changed
// since they were filled.
void DirectX11VideoRenderer::ReleaseTextures() {
  for (int i = 0; i < 4; ++i) {
    d_->textures[i].Reset();
    d_->views[i].Reset();
    d_->samplers[i].Reset();
  }
}

// An unchanged frame returns true at once, since the textures still hold it and can be drawn
// again. On failure frameDirty_ stays raised, so the upload is retried.
bool DirectX11VideoRenderer::UpdateTextures(const std::shared_ptr<TxVideoImageBuffer>& frame) {
  if (!frameDirty_.load()) return true;
  if (!frame) return false;
  ID3D11DeviceContext* context = d_->context.Get();
  bool ok = false;
  if (copyType_ == HWCopy) {
    if (swFormat_ != TX_PIX_FMT_NV12) {
      LOGFMTE("Unimplement - this: %p, copy type: %d, sw format: %d", self(this), int(copyType_), swFormat_);
      return false;
    }
    // One destination is enough: the NV12 texture holds luma and chroma together.
    ID3D11Texture2D* dst[4] = {d_->textures[0].Get(), nullptr, nullptr, nullptr};
    ok = dst[0] && frame->copyToTextures(dst);
    // The copy runs on the decoder's device; ours may have gone with it.
    if (!ok) NoteFailure(S_OK);
  } else {
    const PlaneLayout* layout = planeLayout(swFormat_, copyType_ == MemCopy && nv12AsPlanes_);
    if (!layout) {
      LOGFMTE("Unimplement - this: %p, copy type: %d, sw format: %d", self(this), int(copyType_), swFormat_);
      return false;
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    int rows[4] = {0, 0, 0, 0};
    int mappedCount = 0;
    bool mappedAll = true;
    for (int i = 0; i < layout->textures; ++i) {
      ID3D11Texture2D* texture = d_->textures[i].Get();
      D3D11_MAPPED_SUBRESOURCE mapped;
      if (!texture) {
        mappedAll = false;
        break;
      }
      // Discard hands out fresh memory instead of waiting for the GPU to finish with the old
      // contents, which are lost, so the whole picture has to be written each time.
      const HRESULT hr = context->Map(texture, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
      if (FAILED(hr)) {
        NoteFailure(hr);
        mappedAll = false;
        break;
      }
      ++mappedCount;
      D3D11_TEXTURE2D_DESC desc;
      texture->GetDesc(&desc);
      planes[i] = static_cast<uint8_t*>(mapped.pData);
      // The driver may pad rows, so the pitch can be larger than the picture's width and has to be
      // used for stepping between rows.
      strides[i] = int(mapped.RowPitch);
      rows[i] = int(desc.Height);
      if (desc.Format == DXGI_FORMAT_NV12) {
        // In a mapped NV12 texture the chroma follows the last luma row at the same pitch. With a
        // pitch of 2048 and height 1080 it starts at byte 2211840 and has 540 rows. The cast makes
        // the product use size_t rather than 32 bits.
        planes[1] = planes[0] + size_t(mapped.RowPitch) * desc.Height;
        strides[1] = int(mapped.RowPitch);
        rows[1] = int(desc.Height / 2);
      }
    }
    if (mappedAll) ok = frame->copyToPlanesWithin(planes, strides, rows);
    // Unmaps exactly the textures that were mapped, also when a later one failed, because the GPU
    // can't use a texture while it is mapped.
    for (int i = 0; i < mappedCount; ++i) context->Unmap(d_->textures[i].Get(), 0);
  }
  if (ok) {
    ++updateTextureCount_;
    TakeFlag(frameDirty_);
  }
  return ok;
}

// Returns a borrowed pointer without adding a reference; it can dangle once ReleaseTextures()
// runs. An index outside 0 to 3 or an empty slot gives null.
ID3D11Texture2D* DirectX11VideoRenderer::PlaneTexture(int i) const {
  return i >= 0 && i < 4 ? d_->textures[i].Get() : nullptr;
}

// Same terms as PlaneTexture(), but indexed by view: single-texture NV12 has a view 1 and no
// texture 1.
ID3D11ShaderResourceView* DirectX11VideoRenderer::PlaneView(int i) const {
  return i >= 0 && i < 4 ? d_->views[i].Get() : nullptr;
}
