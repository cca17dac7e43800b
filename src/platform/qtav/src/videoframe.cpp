#include "QtAV/VideoFrame.h"

#include <atomic>

namespace QtAV {

namespace {
std::atomic<quint64> g_nextSerial{1};
quint64 newSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

class VideoFramePrivate : public QSharedData {
 public:
  VideoFramePrivate() : serial(newSerial()) {}
  VideoFramePrivate(const VideoFramePrivate& o)
      : QSharedData(o),
        width(o.width),
        height(o.height),
        format(o.format),
        data(o.data),
        timestamp(o.timestamp),
        dar(o.dar),
        meta(o.meta),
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
  double dar = 0.0;
  QVariantMap meta;
  quint64 serial;
};

const char* const VideoFrame::kColorSpaceKey = "color_space";
const char* const VideoFrame::kColorRangeKey = "color_range";

VideoFrame::VideoFrame() : d(new VideoFramePrivate) {}

VideoFrame::VideoFrame(int width, int height, const VideoFormat& format, const QByteArray& data,
                       int alignment)
    : d(new VideoFramePrivate) {
  d->width = qMax(width, 0);
  d->height = qMax(height, 0);
  d->format = format;
  if (data.isEmpty() || !format.isValid() || format.isHardware()) return;
  const int align = alignment > 0 ? alignment : 1;
  // Lay the planes out in the frame's own copy of `data`, as far as it reaches.
  d->data = data;
  uchar* base = reinterpret_cast<uchar*>(d->data.data());
  qint64 offset = 0;
  for (int p = 0; p < format.planeCount() && p < 4; ++p) {
    const int tight = format.bytesPerLine(d->width, p);
    const int pitch = (tight + align - 1) / align * align;
    const qint64 size = qint64(pitch) * format.height(d->height, p);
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
double VideoFrame::displayAspectRatio() const {
  if (d->dar > 0.0) return d->dar;
  return d->height > 0 ? double(d->width) / double(d->height) : 0.0;
}
void VideoFrame::setDisplayAspectRatio(double dar) { d->dar = dar; }

QVariant VideoFrame::metaData(const QString& key) const { return d->meta.value(key); }
void VideoFrame::setMetaData(const QString& key, const QVariant& value) {
  if (!value.isValid()) {
    d->meta.remove(key);
    return;
  }
  d->meta.insert(key, value);
}
QVariantMap VideoFrame::availableMetaData() const { return d->meta; }

namespace {
QByteArray metaText(const QVariantMap& meta, const char* key) {
  const QVariant v = meta.value(QLatin1String(key));
  return v.isValid() ? v.toByteArray().trimmed().toLower() : QByteArray();
}
}  // namespace

VideoFrame::ColorSpace VideoFrame::colorSpace() const {
  const QByteArray t = metaText(d->meta, kColorSpaceKey);
  return t == "bt709" || t == "bt.709" ? ColorSpace_BT709 : ColorSpace_BT601;
}
void VideoFrame::setColorSpace(ColorSpace cs) {
  setMetaData(QLatin1String(kColorSpaceKey), QByteArray(cs == ColorSpace_BT709 ? "bt709" : "bt601"));
}
VideoFrame::ColorRange VideoFrame::colorRange() const {
  const QByteArray t = metaText(d->meta, kColorRangeKey);
  return t == "full" || t == "jpeg" || t == "pc" ? ColorRange_Full : ColorRange_Limited;
}
void VideoFrame::setColorRange(ColorRange cr) {
  setMetaData(QLatin1String(kColorRangeKey), QByteArray(cr == ColorRange_Full ? "full" : "limited"));
}

quint64 VideoFrame::serial() const { return d->serial; }

}  // namespace QtAV
