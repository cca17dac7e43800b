#pragma once
// Hardware participants: synthetic streams decoded on a Direct3D 11 device (an NV12 texture array,
// the way a decoder's pool looks) or a Direct3D 9 device (a pool of NV12 surfaces), delivered as
// hardware frames through the surface interop the library's start-up installed, and the road each
// tile's pictures take to the screen.
//
// Threads: streams are made on the GUI thread before the application runs; next() runs on a
// delivery thread; the interop resources map on the GL threads of the targets. TileRoad's fields are
// atomics, read by the overlay and the stats on the GUI thread.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "mediaengine.h"

enum class HwDecoding { None, D3D11, D3D9, Mixed };

// How a tile's pictures reach the screen.
enum class Road { Software, Pbuffer, Stream, Wgl, D3D9Egl, D3D9Wgl, CpuFallback, NativeReadback };
const char* roadName(Road road);

struct TileRoad {
  std::atomic<Road> road{Road::Software};
  std::atomic<uint64_t> mapFailures{0};  // maps of the stream's interop resources that failed
  std::atomic<uint64_t> fallbacks{0};    // times the stream went over to CPU planes
  std::atomic<bool> failMaps{false};     // fault: every map fails from now on
  QString why;                           // why the road is the CPU fall-back from the start
  const char* decoder = "d3d11";         // the simulated GPU the participant is decoded on
  // Picture bytes the CPU touched on the participant's decoder device so far (set at its opening;
  // asked only while the participant's stream lives).
  std::function<uint64_t()> cpuPictureBytes;
};

struct HwRoadChoice {
  bool gles = false;            // the targets draw with OpenGL ES (EGL roads), else desktop (WGL roads)
  bool glesRenderMode = false;  // Direct3D 11 over EGL: the stream variant instead of the pbuffer
  bool nativeItem = false;      // the native item: its renderer takes CPU planes, read back once
};

// A hardware participant of `info` (decoded as NV12 whatever info.format says). Null with *error
// set when its device cannot be made.
std::unique_ptr<Stream> makeHardwareStream(const StreamInfo& info, bool d3d9, const HwRoadChoice& choice,
                                           std::shared_ptr<TileRoad> road, QString* error);
