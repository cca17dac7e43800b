#pragma once
// The widget module in one include (the player library's umbrella header, limited to the headers
// it has here). As there, the widget renderer's own header is included separately.

#include "QtAVWidgets/global.h"
