#pragma once
// The library's test seam: every hook its own suites use to look inside or to replace a clock, a
// probe or the platform's answer. Free functions in ovk::testseam, exported only in a build with
// tests (OVK_TEST_EXPORT), never installed and never needed by a host. The layers below have seams
// of the same shape: winsim:: (<winsim.h>) for the Windows graphics simulation, and
// <QtAVSeam/rendererseam.h> for the QtAV layer.

#include <QOperatingSystemVersion>

#include <cstdint>

#include "ovkglobal.h"
#include "renderermanager.h"
#include "videorendernode.h"

namespace ovk {
namespace testseam {

// Replaces the pacing clock (wall-clock milliseconds); nullptr restores it.
using PacingClock = int64_t (*)();
OVK_TEST_EXPORT void setPacingClock(PacingClock clock);

// Called on the calling thread right before the manager calls update() on `target`; nullptr removes it.
using RepaintProbe = void (*)(QObject* target);
OVK_TEST_EXPORT void setRepaintProbe(RepaintProbe probe);

// Called each time a render target counts a frame as drawn in its per-uid figures
// (TxVideoStatistics): a widget right after the paint that drew it, on the GUI thread; a Quick item
// (QML or native) when its window takes the frame for the picture it draws next, on the GUI thread
// before that picture's synchronisation. `timestamp` is the engine buffer's timestamp(), which
// identifies the frame. nullptr removes it; set it while nothing draws.
using FrameShownProbe = void (*)(QObject* target, long long uid, int64_t timestamp);
OVK_TEST_EXPORT void setFrameShownProbe(FrameShownProbe probe);

// Replaces the running system's version in the start-up's Windows 7 rule; nullptr restores it.
OVK_TEST_EXPORT void setOperatingSystemVersion(const QOperatingSystemVersion* version);

// The manager's QML context object, for watching useOpenGLChanged during the start-up.
OVK_TEST_EXPORT GlobalObject* globalObject();

// When set, video render nodes make their renderers with this function instead of by graphics API.
// Set it while no window renders.
OVK_TEST_EXPORT void setRendererFactory(VideoRenderNode::RendererFactory factory);

// What a window's renderer interface would report (see VideoRenderNode::WindowGraphics), for
// platforms whose Qt offers no such window. Set it while no window renders.
OVK_TEST_EXPORT void setWindowGraphics(VideoRenderNode::WindowGraphicsProvider provider);

// While set, the dispatch worker's timers fail to start, as startTimer() answers 0.
OVK_TEST_EXPORT void setDispatchTimersFail(bool fail);

}  // namespace testseam
}  // namespace ovk
