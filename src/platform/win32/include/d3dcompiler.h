#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// The HLSL compiler entry point.
#include <d3dcommon.h>

#define D3DCOMPILE_DEBUG (1 << 0)
#define D3DCOMPILE_SKIP_VALIDATION (1 << 1)
#define D3DCOMPILE_SKIP_OPTIMIZATION (1 << 2)
#define D3DCOMPILE_ENABLE_STRICTNESS (1 << 11)
#define D3DCOMPILE_OPTIMIZATION_LEVEL0 (1 << 14)
#define D3DCOMPILE_OPTIMIZATION_LEVEL1 0
#define D3DCOMPILE_OPTIMIZATION_LEVEL2 ((1 << 14) | (1 << 15))
#define D3DCOMPILE_OPTIMIZATION_LEVEL3 (1 << 15)

// Compiles HLSL source for a target profile ("vs_5_0", "ps_5_0", ...). Errors and warnings come back
// as text in *errorMsgs; *code holds the compiled program.
HRESULT WINAPI D3DCompile(LPCVOID srcData, SIZE_T srcDataSize, LPCSTR sourceName,
                          const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entrypoint,
                          LPCSTR target, UINT flags1, UINT flags2, ID3DBlob** code,
                          ID3DBlob** errorMsgs);

HRESULT WINAPI D3DCreateBlob(SIZE_T size, ID3DBlob** blob);
