#pragma once
// DXGI's basic types.
#include <dxgicommon.h>
#include <dxgiformat.h>
