#pragma once
// The records of the Windows graphics simulation: what the simulated objects keep of the calls made
// to them and what they are set up with. Shared by the simulation (sim/) and its test seam
// (winsim/), so that neither includes the other.

#include <d3d11.h>
#include <d3d9.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// A device's adapter. Devices whose adapters have the same LUID share memory (NT handles open across
// them); give a device another LUID to put it on another adapter.
struct AdapterDesc {
  std::wstring description = L"Simulated Direct3D 11 Adapter";
  UINT vendorId = 0x1414;
  UINT deviceId = 0x008C;
  LUID luid = {0x1234, 0};
  // Off: NV12 textures with a sharing flag are refused (E_INVALIDARG), as by drivers without it.
  bool extendedNV12SharedTextureSupported = false;
  // Off: dynamic NV12 textures a shader reads are refused (E_INVALIDARG), as by drivers without
  // that support.
  bool dynamicNV12Supported = true;
};

struct TextureMemory {
  UINT rowPitch = 0;
  UINT slicePitch = 0;
  std::vector<uint8_t> bytes;  // every slice, planes of a slice back to back with rowPitch rows
};

struct InputElement {
  std::string semantic;
  UINT semanticIndex = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT inputSlot = 0;
  UINT offset = 0;
  D3D11_INPUT_CLASSIFICATION slotClass = D3D11_INPUT_PER_VERTEX_DATA;
};

struct BoundView {
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  D3D11_TEXTURE2D_DESC texture{};
  ID3D11Texture2D* resource = nullptr;  // not owned; alive while the program keeps it
};

// The pipeline as it was when a draw was issued, with copies of the buffers it read.
struct DrawCall {
  UINT indexCount = 0;
  UINT startIndex = 0;
  INT baseVertex = 0;
  bool indexed = true;
  bool vertexShader = false;
  bool pixelShader = false;
  int pixelShaderStage = -1;
  std::vector<InputElement> layout;
  bool blendSet = false;
  D3D11_BLEND_DESC blend{};
  FLOAT blendFactor[4] = {0, 0, 0, 0};
  UINT sampleMask = 0;
  std::vector<BoundView> views;               // slots 0.. up to the last bound one
  std::vector<D3D11_SAMPLER_DESC> samplers;   // the same
  std::vector<uint8_t> vertexBytes;
  UINT vertexStride = 0;
  UINT vertexOffset = 0;
  std::vector<uint8_t> indexBytes;
  DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
  std::vector<uint8_t> vsConstantBytes;
  std::vector<uint8_t> psConstantBytes;
  std::vector<uint8_t> psConstant1Bytes;  // pixel-stage slot b1
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
};

// A whole-or-part buffer write through UpdateSubresource, with the buffer's bind flags.
struct BufferUpdate {
  UINT bindFlags = 0;
  UINT offset = 0;
  std::vector<uint8_t> bytes;
};

struct D3D9TextureRecord {
  UINT width = 0;
  UINT height = 0;
  UINT levels = 0;
  DWORD usage = 0;
  D3DFORMAT format = D3DFMT_UNKNOWN;
  D3DPOOL pool = D3DPOOL_DEFAULT;
  bool shared = false;  // a share handle was asked for
};

struct StretchRecord {
  bool hasSource = false;
  RECT source{};
  bool hasDest = false;
  RECT dest{};
  D3DTEXTUREFILTERTYPE filter = D3DTEXF_NONE;
};

// A call the validation layer refused or dropped because it broke a rule of the real platform.
struct Violation {
  std::string rule;     // the rule's id, "copy-format"
  std::string message;  // "D3D11 ERROR: CopySubresourceRegion: ... [rule copy-format]"
  bool expected = false;  // the running test said it expects this rule (winsim::expectViolation)
};

// The WGL extension string of the process's driver profile (sim/profile.h).
std::string defaultWGLExtensions();

}  // namespace winsim
