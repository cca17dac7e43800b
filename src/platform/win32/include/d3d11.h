/*
 * Declares the part of Direct3D 11 its callers use: flag values, plain description structs,
 * abstract COM interfaces and the device entry point. D3D11CreateDevice hands out an ID3D11Device
 * and its immediate context. The device turns filled-in descriptions into buffers, textures,
 * views, shaders and state objects, and the context then binds, maps, copies and draws with them.
 * Textures reach the pipeline through views made by the device, while buffers, shaders and states
 * are bound directly. The methods are pure virtual and called by slot, so implementers and callers
 * must be built against the same declaration order.
 */
#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11: the device, its immediate context and the objects the library creates with them.
#include <d3dcommon.h>
#include <dxgi.h>

#define D3D11_SDK_VERSION 7
// As AlignedByteOffset, this places an element straight after the previous one in the same input
// slot: after an 8-byte element at offset 0 it stands for 8.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffff
// Every bit is set, so the mask passed to OMSetBlendState leaves each sample writable; a mask of 0
// would discard the draw's colour output.
#define D3D11_DEFAULT_SAMPLE_MASK 0xffffffff
// Used as a sampler's MaxLOD, this leaves the smallest mips reachable, whereas a zeroed MaxLOD
// would clamp sampling to the most detailed level.
#define D3D11_FLOAT32_MAX 3.402823466e+38f

// Creation flags are single bits and combine with OR: BGRA and video support together are 0x20 |
// 0x800 = 0x820.
#define D3D11_CREATE_DEVICE_SINGLETHREADED 0x1
#define D3D11_CREATE_DEVICE_DEBUG 0x2
#define D3D11_CREATE_DEVICE_BGRA_SUPPORT 0x20
#define D3D11_CREATE_DEVICE_VIDEO_SUPPORT 0x800

// Usage decides who may touch the memory: IMMUTABLE needs its data at creation, DYNAMIC is written
// by the CPU through Map, and STAGING can be read back but takes no bind flags, so it is filled by
// a copy.
enum D3D11_USAGE { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_IMMUTABLE = 1, D3D11_USAGE_DYNAMIC = 2, D3D11_USAGE_STAGING = 3 };

// Bits to be ORed into BindFlags at creation, where they are fixed for the object's life. A
// texture both rendered to and sampled needs 0x20 | 0x8 = 0x28; without a bit, making the matching
// view fails.
enum D3D11_BIND_FLAG {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_DECODER = 0x200,
};

enum D3D11_CPU_ACCESS_FLAG { D3D11_CPU_ACCESS_WRITE = 0x10000, D3D11_CPU_ACCESS_READ = 0x20000 };

// SHARED and SHARED_KEYEDMUTEX exclude each other. The NT-handle bit qualifies a sharing mode
// rather than replacing it, as in 0x100 | 0x800 = 0x900.
enum D3D11_RESOURCE_MISC_FLAG {
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800,
};

enum D3D11_RESOURCE_DIMENSION {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// These are consecutive values, not bits: READ_WRITE happens to equal 1 | 2, but NO_OVERWRITE (5)
// is not DISCARD (4) combined with READ (1). DISCARD gives fresh memory with undefined contents,
// so the whole resource must be rewritten; NO_OVERWRITE promises not to touch data the GPU may
// still be reading.
enum D3D11_MAP {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};
// Makes Map return DXGI_ERROR_WAS_STILL_DRAWING instead of blocking while the GPU uses the
// resource. It is not allowed with the DISCARD and NO_OVERWRITE map types.
#define D3D11_MAP_FLAG_DO_NOT_WAIT 0x100000L

// Numbering starts at 1, so a zero-filled description holds no valid factor. Source-over with
// premultiplied colour is ONE and INV_SRC_ALPHA; straight alpha takes SRC_ALPHA as the source
// factor. The _COLOR factors are not valid in the alpha-channel fields.
enum D3D11_BLEND {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_SRC_COLOR = 3,
  D3D11_BLEND_INV_SRC_COLOR = 4,
  D3D11_BLEND_SRC_ALPHA = 5,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
  D3D11_BLEND_DEST_ALPHA = 7,
  D3D11_BLEND_INV_DEST_ALPHA = 8,
};

// SUBTRACT is source minus destination and REV_SUBTRACT the reverse. MIN and MAX ignore the blend
// factors.
enum D3D11_BLEND_OP {
  D3D11_BLEND_OP_ADD = 1,
  D3D11_BLEND_OP_SUBTRACT = 2,
  D3D11_BLEND_OP_REV_SUBTRACT = 3,
  D3D11_BLEND_OP_MIN = 4,
  D3D11_BLEND_OP_MAX = 5,
};

enum D3D11_COLOR_WRITE_ENABLE {
  D3D11_COLOR_WRITE_ENABLE_RED = 1,
  D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
  D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
  D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
  D3D11_COLOR_WRITE_ENABLE_ALL = 15,
};

// The value is built from bits: linear mip is 0x1, linear magnification 0x4 and linear
// minification 0x10, which add up to 0x15. ANISOTROPIC adds 0x40, giving 0x55.
enum D3D11_FILTER {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  D3D11_FILTER_ANISOTROPIC = 0x55,
};

enum D3D11_TEXTURE_ADDRESS_MODE {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
};

enum D3D11_COMPARISON_FUNC {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_LESS = 2,
  D3D11_COMPARISON_EQUAL = 3,
  D3D11_COMPARISON_ALWAYS = 8,
};

enum D3D11_INPUT_CLASSIFICATION { D3D11_INPUT_PER_VERTEX_DATA = 0, D3D11_INPUT_PER_INSTANCE_DATA = 1 };

typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;
#define D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED D3D_PRIMITIVE_TOPOLOGY_UNDEFINED
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP

typedef D3D_SRV_DIMENSION D3D11_SRV_DIMENSION;
#define D3D11_SRV_DIMENSION_UNKNOWN D3D_SRV_DIMENSION_UNKNOWN
#define D3D11_SRV_DIMENSION_TEXTURE2D D3D_SRV_DIMENSION_TEXTURE2D
#define D3D11_SRV_DIMENSION_TEXTURE2DARRAY D3D_SRV_DIMENSION_TEXTURE2DARRAY

// View dimensions are numbered apart from resource dimensions: a 2D texture is 4 here but 3 in
// D3D11_RESOURCE_DIMENSION, so the two must not be interchanged.
enum D3D11_RTV_DIMENSION { D3D11_RTV_DIMENSION_UNKNOWN = 0, D3D11_RTV_DIMENSION_TEXTURE2D = 4 };

// EVENT and TIMESTAMP queries are issued with End alone; OCCLUSION counts the samples passed
// between Begin and End.
enum D3D11_QUERY { D3D11_QUERY_EVENT = 0, D3D11_QUERY_OCCLUSION = 1, D3D11_QUERY_TIMESTAMP = 2 };
// Lets GetData poll without submitting queued commands. Something else must then flush, or a loop
// waiting on the query may never see it finish.
#define D3D11_ASYNC_GETDATA_DONOTFLUSH 0x1

enum D3D11_FEATURE {
  D3D11_FEATURE_THREADING = 0,
  D3D11_FEATURE_DOUBLES = 1,
  D3D11_FEATURE_FORMAT_SUPPORT = 2,
  D3D11_FEATURE_D3D11_OPTIONS = 5,
  D3D11_FEATURE_D3D11_OPTIONS1 = 10,
  D3D11_FEATURE_D3D11_OPTIONS2 = 14,
  D3D11_FEATURE_D3D11_OPTIONS3 = 15,
  D3D11_FEATURE_D3D11_OPTIONS4 = 17,
};

// MipLevels 0 at creation asks for the full chain, and the created texture's GetDesc reports the
// real count. The number of subresources is MipLevels * ArraySize. NV12 textures need an even
// Width and Height.
struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

// A constant buffer's ByteWidth must be a multiple of 16, so 20 bytes of constants need a 32-byte
// buffer.
struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};

// For a 2D texture SysMemPitch is the distance in bytes between source rows, for example 256 * 4 =
// 1024 for tightly packed 256-pixel BGRA. Buffers ignore both pitches.
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

// Row y starts at pData + y * RowPitch. RowPitch can exceed the visible row's size, so copy row by
// row rather than as one block. The pointer is valid only until Unmap.
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

// Right, bottom and back are exclusive, and the three starts come before the three ends: a whole w
// by h 2D area is {0, 0, 0, w, h, 1}. Leaving back at 0 makes the box empty and the copy does
// nothing.
struct D3D11_BOX {
  UINT left, top, front, right, bottom, back;
};

struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};

// Picks a range of slices from a texture array. Slice 3 alone is FirstArraySlice 3 with ArraySize
// 1, and the shader then addresses it as slice 0 of the view.
struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
};

// ViewDimension says which union member is read, so set both together. Format may differ from the
// texture's where the planes are viewed apart: an NV12 texture is sampled through an R8 view for
// luma and an R8G8 view for chroma.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2D_ARRAY_SRV Texture2DArray;
  };
};

struct D3D11_TEX2D_RTV {
  UINT MipSlice;
};

struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_RTV Texture2D;
  };
};

// BorderColor matters only with BORDER addressing, MaxAnisotropy only with anisotropic filtering,
// and ComparisonFunc only with comparison filters.
struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
};

// RenderTargetWriteMask applies even when BlendEnable is false, so a zeroed description writes no
// colour at all; use D3D11_COLOR_WRITE_ENABLE_ALL for normal output.
struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  UINT8 RenderTargetWriteMask;
};

// With IndependentBlendEnable false, only RenderTarget[0] is used and it applies to each bound
// target.
struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

// SemanticName and SemanticIndex are matched to the vertex shader's inputs. InstanceDataStepRate
// must be 0 for per-vertex data.
struct D3D11_INPUT_ELEMENT_DESC {
  LPCSTR SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  D3D11_INPUT_CLASSIFICATION InputSlotClass;
  UINT InstanceDataStepRate;
};

struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
};

struct D3D11_VIEWPORT {
  FLOAT TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};

// QueryInterface compares the whole 16-byte id, so one altered byte turns a lookup into
// E_NOINTERFACE or an answer for another type.
WINSIM_DECLARE_IID(ID3D11DeviceChild, 0x1841E5C8, 0x16B0, 0x489B, 0xBC, 0xC8, 0x44, 0xCF, 0xB0, 0xD5, 0xDE, 0xAE)
WINSIM_DECLARE_IID(ID3D11Resource, 0xDC8E63F3, 0xD12B, 0x4952, 0xB4, 0x7B, 0x5E, 0x45, 0x02, 0x6A, 0x86, 0x2D)
WINSIM_DECLARE_IID(ID3D11Texture2D, 0x6F15AAF2, 0xD208, 0x4E89, 0x9A, 0xB4, 0x48, 0x95, 0x35, 0xD3, 0x4F, 0x9C)
WINSIM_DECLARE_IID(ID3D11Buffer, 0x48570B85, 0xD1EE, 0x4FCD, 0xA2, 0x50, 0xEB, 0x35, 0x07, 0x22, 0xB0, 0x37)
WINSIM_DECLARE_IID(ID3D11View, 0x839D1216, 0xBB2E, 0x412B, 0xB7, 0xF4, 0xA9, 0xDB, 0xEB, 0xE0, 0x8E, 0xD1)
WINSIM_DECLARE_IID(ID3D11ShaderResourceView, 0xB0E06FE0, 0x8192, 0x4E1A, 0xB1, 0xCA, 0x36, 0xD7, 0x41, 0x47, 0x10, 0xB2)
WINSIM_DECLARE_IID(ID3D11RenderTargetView, 0xDFDBA067, 0x0B8D, 0x4865, 0x87, 0x5B, 0xD7, 0xB4, 0x51, 0x6C, 0xC1, 0x64)
WINSIM_DECLARE_IID(ID3D11SamplerState, 0xDA6FEA51, 0x564C, 0x4487, 0x98, 0x10, 0xF0, 0xD0, 0xF9, 0xB4, 0xE3, 0xA5)
WINSIM_DECLARE_IID(ID3D11BlendState, 0x75B68FAA, 0x347D, 0x4159, 0x8F, 0x45, 0xA0, 0x64, 0x0F, 0x01, 0xCD, 0x9A)
WINSIM_DECLARE_IID(ID3D11VertexShader, 0x3B301D64, 0xD678, 0x4289, 0x88, 0x97, 0x22, 0xF8, 0x92, 0x8B, 0x72, 0xF3)
WINSIM_DECLARE_IID(ID3D11PixelShader, 0xEA82E40D, 0x51DC, 0x4F33, 0x93, 0xD4, 0xDB, 0x7C, 0x91, 0x25, 0xAE, 0x8C)
WINSIM_DECLARE_IID(ID3D11InputLayout, 0xE4819DDC, 0x4CF0, 0x4025, 0xBD, 0x26, 0x5D, 0xE8, 0x2A, 0x3E, 0x07, 0xB7)
WINSIM_DECLARE_IID(ID3D11Asynchronous, 0x4B35D0CD, 0x1E15, 0x4258, 0x9C, 0x98, 0x1B, 0x13, 0x33, 0xF6, 0xDD, 0x3B)
WINSIM_DECLARE_IID(ID3D11Query, 0xD6C00747, 0x87B7, 0x425E, 0xB8, 0x4D, 0x44, 0xD1, 0x08, 0x56, 0x0A, 0xFD)
WINSIM_DECLARE_IID(ID3D11Device, 0xDB6F6DDB, 0xAC77, 0x4E88, 0x82, 0x53, 0x81, 0x9D, 0xF9, 0xBB, 0xF1, 0x40)
WINSIM_DECLARE_IID(ID3D11DeviceContext, 0xC0BFA96C, 0xE089, 0x44FB, 0x8E, 0xAF, 0x26, 0xF8, 0x79, 0x61, 0x90, 0xDA)

struct ID3D11Device;
// Left incomplete on purpose of use: these types appear here only as pointers in shader calls,
// where null means no class linkage.
struct ID3D11ClassLinkage;
struct ID3D11ClassInstance;

// Lifetime is by AddRef and Release, never delete, since no virtual destructor is declared.
// GetDevice returns an added reference that the caller must release.
struct ID3D11DeviceChild : IUnknown {
  virtual void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) = 0;
};

// GetType lets a holder of the base pointer learn whether it is a buffer or a texture before
// asking for the derived interface.
struct ID3D11Resource : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

struct ID3D11Buffer : ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

// GetResource adds a reference for the caller. A view keeps its resource alive, so the texture
// pointer may be released once the view exists.
struct ID3D11View : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) = 0;
};

struct ID3D11ShaderResourceView : ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};

struct ID3D11RenderTargetView : ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) = 0;
};

struct ID3D11DepthStencilView;

struct ID3D11SamplerState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* desc) = 0;
};

struct ID3D11BlendState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC* desc) = 0;
};

// These add no methods, but as distinct types they stop a shader of one stage from being passed to
// another stage's setter.
struct ID3D11VertexShader : ID3D11DeviceChild {};
struct ID3D11PixelShader : ID3D11DeviceChild {};
struct ID3D11InputLayout : ID3D11DeviceChild {};

struct ID3D11Asynchronous : ID3D11DeviceChild {
  virtual UINT STDMETHODCALLTYPE GetDataSize() = 0;
};

struct ID3D11Query : ID3D11Asynchronous {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* desc) = 0;
};

// Bindings persist from draw to draw until replaced or cleared, and the context must not be used
// from two threads at once. Only Map and GetData return a result; failures of the other calls show
// up through the debug layer or the device's removed reason.
struct ID3D11DeviceContext : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers(UINT startSlot, UINT numBuffers,
                                                      ID3D11Buffer* const* buffers) = 0;
  // A texture still bound as a render target cannot be read here: the runtime binds null in its
  // place. Unbind it from the output first, and put null in the slot before rendering to it again.
  virtual void STDMETHODCALLTYPE PSSetShaderResources(UINT startSlot, UINT numViews,
                                                      ID3D11ShaderResourceView* const* views) = 0;
  virtual void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* shader,
                                             ID3D11ClassInstance* const* classInstances,
                                             UINT numClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetSamplers(UINT startSlot, UINT numSamplers,
                                               ID3D11SamplerState* const* samplers) = 0;
  virtual void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* shader,
                                             ID3D11ClassInstance* const* classInstances,
                                             UINT numClassInstances) = 0;
  virtual void STDMETHODCALLTYPE DrawIndexed(UINT indexCount, UINT startIndexLocation,
                                             INT baseVertexLocation) = 0;
  virtual void STDMETHODCALLTYPE Draw(UINT vertexCount, UINT startVertexLocation) = 0;
  // Each successful Map needs an Unmap of the same subresource before the GPU uses it. On failure
  // the mapped data must not be used.
  virtual HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType,
                                        UINT mapFlags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers(UINT startSlot, UINT numBuffers,
                                                      ID3D11Buffer* const* buffers) = 0;
  virtual void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* inputLayout) = 0;
  // The three arrays run in parallel, one entry per slot, with strides and offsets in bytes.
  virtual void STDMETHODCALLTYPE IASetVertexBuffers(UINT startSlot, UINT numBuffers,
                                                    ID3D11Buffer* const* buffers, const UINT* strides,
                                                    const UINT* offsets) = 0;
  virtual void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer* indexBuffer, DXGI_FORMAT format,
                                                  UINT offset) = 0;
  virtual void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
  virtual void STDMETHODCALLTYPE Begin(ID3D11Asynchronous* async) = 0;
  virtual void STDMETHODCALLTYPE End(ID3D11Asynchronous* async) = 0;
  // Returns S_FALSE while the result is pending. SUCCEEDED accepts that value too, so compare with
  // S_OK before reading data.
  virtual HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous* async, void* data, UINT dataSize,
                                            UINT getDataFlags) = 0;
  virtual void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* blendState, const FLOAT blendFactor[4],
                                                 UINT sampleMask) = 0;
  virtual void STDMETHODCALLTYPE RSSetViewports(UINT numViewports, const D3D11_VIEWPORT* viewports) = 0;
  // A null srcBox copies the whole subresource. There is no scaling or format conversion, and both
  // resources must belong to this context's device.
  virtual void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX,
                                                       UINT dstY, UINT dstZ, ID3D11Resource* src,
                                                       UINT srcSubresource, const D3D11_BOX* srcBox) = 0;
  virtual void STDMETHODCALLTYPE CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource,
                                                   const D3D11_BOX* dstBox, const void* srcData,
                                                   UINT srcRowPitch, UINT srcDepthPitch) = 0;
  virtual void STDMETHODCALLTYPE ClearState() = 0;
  // Submits queued commands without waiting for them to finish. Work on a shared texture needs
  // this before another device can rely on seeing it.
  virtual void STDMETHODCALLTYPE Flush() = 0;
  // Replaces the whole set of targets, so zero views with null pointers unbinds them all.
  virtual void STDMETHODCALLTYPE OMSetRenderTargets(UINT numViews, ID3D11RenderTargetView* const* renderTargetViews,
                                                    ID3D11DepthStencilView* depthStencilView) = 0;
};

struct ID3D11Device : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* desc,
                                                 const D3D11_SUBRESOURCE_DATA* initialData,
                                                 ID3D11Buffer** buffer) = 0;
  // Null initialData leaves the contents undefined. Otherwise it points to one entry per
  // subresource, in D3D11CalcSubresource order: 2 slices of 3 mips take 6 entries.
  virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                                    const D3D11_SUBRESOURCE_DATA* initialData,
                                                    ID3D11Texture2D** texture) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* resource,
                                                             const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                                             ID3D11ShaderResourceView** view) = 0;
  // The bytecode is that of the vertex shader the layout will feed; the elements are checked
  // against its input signature.
  virtual HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements,
                                                      UINT numElements, const void* shaderBytecode,
                                                      SIZE_T bytecodeLength,
                                                      ID3D11InputLayout** inputLayout) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVertexShader(const void* shaderBytecode, SIZE_T bytecodeLength,
                                                       ID3D11ClassLinkage* classLinkage,
                                                       ID3D11VertexShader** shader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePixelShader(const void* shaderBytecode, SIZE_T bytecodeLength,
                                                      ID3D11ClassLinkage* classLinkage,
                                                      ID3D11PixelShader** shader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC* desc,
                                                     ID3D11BlendState** blendState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC* desc,
                                                       ID3D11SamplerState** samplerState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
  // The riid must match the pointer type behind out. This call takes legacy shared handles, not NT
  // handles.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE resource, REFIID riid, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE feature, void* featureSupportData,
                                                        UINT featureSupportDataSize) = 0;
  virtual D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() = 0;
  virtual UINT STDMETHODCALLTYPE GetCreationFlags() = 0;
  // S_OK means the device is still usable. After removal, its objects must be released and
  // recreated on a new device.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() = 0;
  virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource* resource,
                                                           const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                                           ID3D11RenderTargetView** view) = 0;
};

// The number of one subresource: mip levels count fastest, then array slices.
inline UINT D3D11CalcSubresource(UINT mipSlice, UINT arraySlice, UINT mipLevels) {
  // Mip 1 of slice 3 in a 4-level texture is 1 + 3 * 4 = 13; with a single level the result is
  // just the slice. Pass the real level count, since a 0 taken from a creation description would
  // map each slice to the same number.
  return mipSlice + arraySlice * mipLevels;
}

// A non-null adapter must come with D3D_DRIVER_TYPE_UNKNOWN, or the call fails with E_INVALIDARG.
// The levels are tried in array order, so list the preferred one first; the one obtained comes
// back in featureLevel. The returned device and context each carry a reference the caller
// releases.
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                                 UINT flags, const D3D_FEATURE_LEVEL* featureLevels, UINT numFeatureLevels,
                                 UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                                 ID3D11DeviceContext** immediateContext);
