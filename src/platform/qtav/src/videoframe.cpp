/*
 * Holds one picture as an implicitly shared value: size, format, plane pointers with their
 * strides, timing, colour and metadata. Copying a frame shares the private part; the first write
 * through a shared frame clones it. Pixels come either from a byte array that the constructor
 * splits into planes, or from outside pointers given to setBits and setBytesPerLine.
 */
#include "QtAV/VideoFrame.h"

#include <atomic>

namespace QtAV {

namespace {
std::atomic<quint64> g_nextSerial{1};
// Relaxed order is enough: the number has to be unique, but guards no other memory.
quint64 newSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

class VideoFramePrivate : public QSharedData {
 public:
  VideoFramePrivate() : serial(newSerial()) {}
  // Runs when a shared frame detaches. Plane addresses are copied as they are; those into `data`
  // stay valid because the copied array holds the same buffer. The fresh serial tells the clone
  // from its source.
  VideoFramePrivate(const VideoFramePrivate& o)
      : QSharedData(o),
        width(o.width),
        height(o.height),
        format(o.format),
        data(o.data),
        timestamp(o.timestamp),
        dar(o.dar),
        meta(o.meta),
        colorSpace(o.colorSpace),
        colorRange(o.colorRange),
        serial(newSerial()) {
    for (int i = 0; i < 4; ++i) {
      bits[i] = o.bits[i];
      pitch[i] = o.pitch[i];
    }
  }
  int width = 0;
  int height = 0;
  VideoFormat format;
  QByteArray data;
  uchar* bits[4] = {nullptr, nullptr, nullptr, nullptr};
  int pitch[4] = {0, 0, 0, 0};
  double timestamp = 0.0;
  float dar = 0.0f;
  QVariantMap meta;
  ColorSpace colorSpace = ColorSpace_Unknown;
  ColorRange colorRange = ColorRange_Unknown;
  quint64 serial;
};

VideoFrame::VideoFrame() : d(new VideoFramePrivate) {}

VideoFrame::VideoFrame(int width, int height, const VideoFormat& format, const QByteArray& data,
                       int alignment)
    : d(new VideoFramePrivate) {
  d->width = qMax(width, 0);
  d->height = qMax(height, 0);
  d->format = format;
  // Such frames keep their size and format, but `data` stays empty and the planes null.
  if (data.isEmpty() || !format.isValid() || format.isHardware()) return;
  const int align = alignment > 0 ? alignment : 1;
  // Lay the planes out in the frame's own copy of `data`, as far as it reaches.
  d->data = data;
  uchar* base = reinterpret_cast<uchar*>(d->data.data());
  qint64 offset = 0;
  for (int p = 0; p < format.planeCount() && p < 4; ++p) {
    const int tight = format.bytesPerLine(d->width, p);
    // Rounds up to a multiple of the alignment: 100 bytes at 16 give 115 / 16 * 16 = 112.
    const int pitch = (tight + align - 1) / align * align;
    const qint64 size = qint64(pitch) * format.height(d->height, p);
    // A short buffer leaves this and later planes null with pitch 0: 4x4 yuv420p at alignment 1
    // needs 16 + 4 + 4 bytes, so 20 bytes fill planes 0 and 1 but not 2.
    if (offset + size > d->data.size()) break;
    d->bits[p] = base + offset;
    d->pitch[p] = pitch;
    offset += size;
  }
}

VideoFrame::VideoFrame(const QSize& size, const VideoFormat& format, const QByteArray& data, int alignment)
    : VideoFrame(size.width(), size.height(), format, data, alignment) {}

VideoFrame::VideoFrame(const VideoFrame& other) = default;
VideoFrame& VideoFrame::operator=(const VideoFrame& other) = default;
VideoFrame::~VideoFrame() = default;

// Pixels aren't checked: a frame can be valid while constBits() returns null.
bool VideoFrame::isValid() const { return d->width > 0 && d->height > 0 && d->format.isValid(); }
int VideoFrame::width() const { return d->width; }
int VideoFrame::height() const { return d->height; }
QSize VideoFrame::size() const { return QSize(d->width, d->height); }
VideoFormat VideoFrame::format() const { return d->format; }
int VideoFrame::planeCount() const { return d->format.planeCount(); }
int VideoFrame::planeWidth(int plane) const { return d->format.width(d->width, plane); }
int VideoFrame::planeHeight(int plane) const { return d->format.height(d->height, plane); }

uchar* VideoFrame::bits(int plane) {
  return plane >= 0 && plane < 4 ? d->bits[plane] : nullptr;  // detaches: the caller may write
}
const uchar* VideoFrame::constBits(int plane) const {
  return plane >= 0 && plane < 4 ? d->bits[plane] : nullptr;
}
// The pointer is stored but never freed here, so its memory must outlive the frame and the copies
// sharing it.
void VideoFrame::setBits(uchar* bits, int plane) {
  if (plane < 0 || plane >= 4) return;
  d->bits[plane] = bits;
}
int VideoFrame::bytesPerLine(int plane) const { return plane >= 0 && plane < 4 ? d->pitch[plane] : 0; }
void VideoFrame::setBytesPerLine(int lineSize, int plane) {
  if (plane < 0 || plane >= 4) return;
  d->pitch[plane] = qMax(lineSize, 0);
}
QByteArray VideoFrame::data() const { return d->data; }

double VideoFrame::timestamp() const { return d->timestamp; }
void VideoFrame::setTimestamp(double ts) { d->timestamp = ts; }
float VideoFrame::displayAspectRatio() const {
  // Without a positive ratio set, pixels count as square: 1920x1080 gives about 1.78.
  if (d->dar > 0.0f) return d->dar;
  return d->height > 0 ? float(d->width) / float(d->height) : 0.0f;
}
void VideoFrame::setDisplayAspectRatio(float dar) { d->dar = dar; }

QVariant VideoFrame::metaData(const QString& key) const { return d->meta.value(key); }
void VideoFrame::setMetaData(const QString& key, const QVariant& value) {
  // An invalid value erases the key, so it also leaves availableMetaData().
  if (!value.isValid()) {
    d->meta.remove(key);
    return;
  }
  d->meta.insert(key, value);
}
QVariantMap VideoFrame::availableMetaData() const { return d->meta; }

ColorSpace VideoFrame::colorSpace() const { return d->colorSpace; }
void VideoFrame::setColorSpace(ColorSpace value) { d->colorSpace = value; }
ColorRange VideoFrame::colorRange() const { return d->colorRange; }
void VideoFrame::setColorRange(ColorRange value) { d->colorRange = value; }

quint64 VideoFrame::serial() const { return d->serial; }

}  // namespace QtAV
