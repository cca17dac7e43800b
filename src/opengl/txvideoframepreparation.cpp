#include "txvideoframepreparation.h"

#include <QMetaType>
#include <QObject>
#include <QVariant>

#include <algorithm>

#include <QtAV/VideoFrame.h>
#include <QtAV/VideoRenderer.h>
#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "txvideoframedispatcher.h"
#include "txvideotransform.h"

namespace ovk {

const char* const kSurfaceInteropKey = "surface_interop";
const char* const kTargetKey = "target";
const char* const kSurfaceBufKey = "TxSurfaceBuf";

int txBufferMetaTypeId() {
  static const int id = qRegisterMetaType<std::shared_ptr<TxVideoImageBuffer>>("_tmp_wrapper_tx_buffer");
  return id;
}

int txSurfaceInteropMetaTypeId() {
  static const int id = qRegisterMetaType<QtAV::VideoSurfaceInteropPtr>("QtAV::VideoSurfaceInteropPtr");
  return id;
}

namespace {

const char kPreProcessTag[] = "TxVideoRenderWidget::preProcessVideoFrame";

// A frame whose description no renderer could upload: nothing is handed on, and the last surface is
// retired as with every drop. Always false.
bool dropInvalidFrame(const TxFrameDelivery& d) {
  retireLastSurface(*d.lastSurface, *d.target);
  LOGFMTE("VF FRAME NOT VALID. invalid frame - width: %d, height: %d", d.width, d.height);
  return false;
}

void keepBufferAlive(QtAV::VideoFrame& frame, const std::shared_ptr<TxVideoImageBuffer>& buffer) {
  frame.setMetaData(QString::fromLatin1(kSurfaceBufKey), QVariant(txBufferMetaTypeId(), &buffer));
}

// The renderer picks a colour matrix by the frame's size and reads the range as full unless told,
// so every frame says what it is: RGB frames RGB, full; YUV frames as the engine describes them,
// limited-range BT.601 when it says nothing (camera video). The player library's colour spaces have
// no BT.2020; such frames are read with the BT.709 matrix, the nearest it has.
void describeColour(QtAV::VideoFrame& frame, const QtAV::VideoFormat& format, const TxColorDescription& color) {
  if (format.isRGB()) {
    frame.setColorSpace(QtAV::ColorSpace_RGB);
    frame.setColorRange(QtAV::ColorRange_Full);
    return;
  }
  const bool bt709 = color.matrix == TxColorMatrix::BT709 || color.matrix == TxColorMatrix::BT2020;
  frame.setColorSpace(bt709 ? QtAV::ColorSpace_BT709 : QtAV::ColorSpace_BT601);
  frame.setColorRange(color.range == TxColorRange::Full ? QtAV::ColorRange_Full : QtAV::ColorRange_Limited);
}

// Pixels that are not square: the picture's shape goes to the renderer as the display aspect ratio.
void describeShape(QtAV::VideoFrame& frame, const TxColorDescription& color) {
  if (color.sampleAspect() != 1.0f) frame.setDisplayAspectRatio(color.displayAspect(frame.width(), frame.height()));
}

// A host's buffer whose planes have their own strides (a decoder pool's padded rows) is handed on
// as it is, plane by plane.
bool setStridedPlanes(QtAV::VideoFrame& frame, const QtAV::VideoFormat& format, const TxVideoImageBuffer& buffer) {
  const auto* wrapped = dynamic_cast<const TxWrappedVideoBuffer*>(&buffer);
  if (!wrapped || !wrapped->hasOwnStrides()) return false;
  for (int plane = 0; plane < format.planeCount(); ++plane) {
    frame.setBits(wrapped->planeData(plane), plane);
    frame.setBytesPerLine(wrapped->planeStride(plane), plane);
  }
  return true;
}

// The planes lie back to back in the engine buffer, tight rows.
bool setPackedPlanes(QtAV::VideoFrame& frame, const QtAV::VideoFormat& format,
                     const std::shared_ptr<TxVideoImageBuffer>& buffer, const TxFrameDelivery& d) {
  // A buffer holding fewer bytes than the planes need would have the GL upload read past its end.
  int64_t needed = 0;
  for (int plane = 0; plane < format.planeCount(); ++plane) {
    const int rows = plane == 0 ? frame.height() : format.chromaHeight(frame.height());
    const int bpl = format.bytesPerLine(frame.width(), plane);
    // A row too long to be described (the format's line size overflows) cannot be uploaded; a
    // picture without width has rows of no bytes.
    if (bpl <= 0 && frame.width() > 0) return dropInvalidFrame(d);
    needed += static_cast<int64_t>(bpl) * rows;
  }
  uint8_t* p = buffer->data();
  if (needed > 0 && (!p || buffer->dataSize() < needed)) {
    retireLastSurface(*d.lastSurface, *d.target);
    LOGFMTE("SW BUF TOO SHORT. skip invalid frame - width: %d, height: %d, format: %d, bytes: %d, needed: %lld",
            d.width, d.height, buffer->format(), buffer->dataSize(), static_cast<long long>(needed));
    return false;
  }
  for (int plane = 0; plane < format.planeCount(); ++plane) {
    frame.setBits(p, plane);
    const int bpl = format.bytesPerLine(frame.width(), plane);
    frame.setBytesPerLine(bpl, plane);
    const int rows = plane == 0 ? frame.height() : format.chromaHeight(frame.height());
    p += static_cast<ptrdiff_t>(bpl) * rows;
  }
  return true;
}

bool deliverSoftwareFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer, const TxFrameDelivery& d) {
  const QtAV::VideoFormat format(buffer->format());
  const TxVideoSize size = buffer->size();
  // Handed on, the negative plane sizes of a negative extent would reach the GL upload. A picture
  // without pixels is handed on: it replaces the picture, and the renderer shows its background.
  if (size.width < 0 || size.height < 0) return dropInvalidFrame(d);
  QtAV::VideoFrame frame(size.width, size.height, format, QByteArray(), 1);

  // (wrapPlanes checked every plane and stride of a strided buffer when it was made.)
  if (!setStridedPlanes(frame, format, *buffer) && !setPackedPlanes(frame, format, buffer, d)) return false;
  keepBufferAlive(frame, buffer);
  describeColour(frame, format, buffer->colorDescription());
  describeShape(frame, buffer->colorDescription());
  if (d.testVideoLog) {
    LOGFMT_THROTTLED(*d.testVideoLog, diagnosticsNowMs(), kFrameDiagnosticsPeriodMs, LOG_LEVEL_DEBUG,
                     "<OpenglVideoWidget> test video %s receive non hardware image frame, uid:%lld", kPreProcessTag,
                     d.uid);
  }
  return d.renderer->receive(frame);
}


// Whether every CPU plane of `hw` lies inside its data()..data()+dataSize() copy: the GL upload
// reads (rows - 1) strides plus one row of each plane, so a plane that does not fit (or is missing)
// would have it read past the copy.
bool cpuPlanesFit(const TxHardwareVideoImageBuffer& hw, const QtAV::VideoFormat& format, int64_t* needed) {
  const TxVideoSize size = hw.size();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(hw.data());
  const uintptr_t end = begin + static_cast<uintptr_t>(hw.dataSize() > 0 ? hw.dataSize() : 0);
  bool fits = true;
  *needed = 0;
  for (int plane = 0; plane < hw.planeCount(); ++plane) {
    const int64_t rows = plane == 0 ? size.height : format.chromaHeight(size.height);
    const int64_t stride = hw.bytesPerLine(plane);
    const int64_t row = format.bytesPerLine(size.width, plane);
    if (rows <= 0 || size.width <= 0) continue;
    if (row <= 0) return false;  // a row too long to be described
    const int64_t extent = (rows - 1) * std::max(stride, row) + row;
    const uintptr_t start = reinterpret_cast<uintptr_t>(hw.bits(plane));
    const int64_t offset = start >= begin ? static_cast<int64_t>(start - begin) : 0;
    *needed = std::max(*needed, offset + extent);
    if (!start || start < begin || start > end || static_cast<int64_t>(end - start) < extent) fits = false;
  }
  return fits;
}

bool deliverHardwareFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer, TxHardwareVideoImageBuffer& hw,
                          const TxFrameDelivery& d) {
  if (!hw.isValid()) {
    retireLastSurface(*d.lastSurface, *d.target);
    LOGFMTE("HW BUF ISN'T VALID. SKIP invalid frame - width: %d, height: %d", d.width, d.height);
    return false;
  }
  const QtAV::VideoFormat format(hw.pixelFormatEx().code());
  const TxVideoSize size = hw.size();
  // A negative extent describes no texture; 0 x 0 is still handed on (logged below).
  if (size.width < 0 || size.height < 0) return dropInvalidFrame(d);
  const bool hasCpuPlanes = hw.data() && hw.dataSize() != 0;
  int64_t needed = 0;
  if (hasCpuPlanes && !cpuPlanesFit(hw, format, &needed)) {
    retireLastSurface(*d.lastSurface, *d.target);
    LOGFMTE("HW BUF TOO SHORT. skip invalid frame - width: %d, height: %d, format: %d, bytes: %d, needed: %lld",
            d.width, d.height, hw.format(), hw.dataSize(), static_cast<long long>(needed));
    return false;
  }
  QtAV::VideoFrame frame(size.width, size.height, format, QByteArray(), 1);
  for (int plane = 0; plane < hw.planeCount(); ++plane) frame.setBytesPerLine(hw.bytesPerLine(plane), plane);
  frame.setTimestamp(static_cast<double>(hw.timestamp()));
  frame.setDisplayAspectRatio(hw.displayAspectRatio());

  if (TxEngineSurfaceInteropPtr si = hw.get_surface_interop()) {
    TxEngineSurfaceInteropPtr old = d.lastSurface->exchange(si);
    if (old && old != si && old->needsDeferredRelease()) d.target->deferSurfaceRelease(old, false);
    old.reset();
    si->setClosing(false);
    QtAV::VideoSurfaceInteropPtr proxy(new QtAvSurfaceInteropProxy(si));
    txSurfaceInteropMetaTypeId();
    frame.setMetaData(QString::fromLatin1(kSurfaceInteropKey), QVariant::fromValue(proxy));
  }
  if (hw.isRectTexture()) frame.setMetaData(QString::fromLatin1(kTargetKey), QByteArray("rect"));
  if (hasCpuPlanes) {
    for (int plane = 0; plane < hw.planeCount(); ++plane) frame.setBits(hw.bits(plane), plane);
    keepBufferAlive(frame, buffer);
  }
  describeColour(frame, format, hw.colorDescription());
  describeShape(frame, hw.colorDescription());
  if (frame.width() < 1 || frame.height() < 1 || !format.isValid())
    LOGFMTE("VF FRAME NOT VALID. invalid frame - width: %d, height: %d", d.width, d.height);
  if (d.testVideoLog) {
    LOGFMT_THROTTLED(*d.testVideoLog, diagnosticsNowMs(), kFrameDiagnosticsPeriodMs, LOG_LEVEL_DEBUG,
                     "<OpenglVideoWidget> test video %s receive hardware image frame, uid:%lld", kPreProcessTag, d.uid);
  }
  return d.renderer->receive(frame);
}

}  // namespace

void retireLastSurface(TxLastSurfaceInterop& last, TxFrameTarget& target) {
  TxEngineSurfaceInteropPtr old = last.take();
  if (old && old->needsDeferredRelease()) target.deferSurfaceRelease(old, false);
}

bool deliverVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet, const TxFrameDelivery& d) {
  if (!packet || !d.renderer || !d.lastSurface || !d.target) return false;
  const std::shared_ptr<TxVideoImageBuffer> buffer = packet->buffer;
  if (!buffer) {
    retireLastSurface(*d.lastSurface, *d.target);
    LOGFMTE("HW BUF IS NULL.skip invalid frame - width: %d, height: %d", d.width, d.height);
    return false;
  }
  if (auto* hw = dynamic_cast<TxHardwareVideoImageBuffer*>(buffer.get())) return deliverHardwareFrame(buffer, *hw, d);
  return deliverSoftwareFrame(buffer, d);
}
}  // namespace ovk
