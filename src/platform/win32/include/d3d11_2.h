#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11.2 device revision.
#include <d3d11_1.h>

WINSIM_DECLARE_IID(ID3D11Device2, 0x9D06DFFA, 0xD1E5, 0x4D07, 0x83, 0xA8, 0x1B, 0xB1, 0x23, 0xF2, 0xF8, 0x41)

struct ID3D11Device2 : ID3D11Device1 {};
