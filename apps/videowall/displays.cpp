// Display modes whose library targets are not part of this build.
#include "walldisplay.h"

#include "txvideostatistics.h"

uint64_t WallDisplay::drawn(long long uid) const { return TxVideoStatistics::forUid(uid).drawn; }

#ifndef VW_HAVE_WIDGETS
std::unique_ptr<WallDisplay> makeWidgetsDisplay() { return nullptr; }
#endif
#ifndef VW_HAVE_QML
std::unique_ptr<WallDisplay> makeQmlDisplay() { return nullptr; }
#endif
#ifndef VW_HAVE_NATIVE
std::unique_ptr<WallDisplay> makeNativeDisplay() { return nullptr; }
#endif
