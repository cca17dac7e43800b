#pragma once
// Types DXGI shares with its users.
#include <windows.h>

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
