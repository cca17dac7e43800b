#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11.3 device revision.
#include <d3d11_2.h>

WINSIM_DECLARE_IID(ID3D11Device3, 0xA05C8C37, 0xD2C6, 0x4732, 0xB3, 0xA0, 0x9C, 0xE0, 0xB0, 0xDC, 0x9A, 0xE6)

struct ID3D11Device3 : ID3D11Device2 {};
