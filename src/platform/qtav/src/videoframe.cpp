/*
 * Holds one picture, or just its size and format without pixels, together with its timestamp,
 * aspect ratio, colour details and metadata. Copies of a frame share one VideoFramePrivate until
 * one of them is modified. The plane pointers refer to the frame's own byte array or to memory the
 * caller passed to setBits(). toImage() reads through these pointers, converts the whole picture
 * with swscale, and only then crops, scales and changes the format.
 */
#include "QtAV/VideoFrame.h"

#include <atomic>

#include <ostrel/txpixelformat.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace QtAV {

namespace {
// Serials only have to be distinct, and no other data is published through the counter, so relaxed
// ordering is enough.
std::atomic<quint64> g_nextSerial{1};
quint64 newSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

class VideoFramePrivate : public QSharedData {
 public:
  VideoFramePrivate() : serial(newSerial()) {}
  // Runs when a shared frame detaches. The serial is the one value not carried over, so the
  // detached frame can be told from its source; changing a frame that shares with no other keeps
  // its serial.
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
  // Size and format are already stored, so a hardware frame is still valid here although its plane
  // pointers stay null.
  if (data.isEmpty() || !format.isValid() || format.isHWAccelerated()) return;
  const int align = alignment > 0 ? alignment : 1;
  // Lay the planes out in the frame's own copy of `data`, as far as it reaches.
  d->data = data;
  // The non-const data() detaches from the caller's array, so the plane pointers must be derived
  // from this call and not from `data`.
  uchar* base = reinterpret_cast<uchar*>(d->data.data());
  qint64 offset = 0;
  for (int p = 0; p < format.planeCount() && p < 4; ++p) {
    const int tight = format.bytesPerLine(d->width, p);
    // Rounds the row up to a multiple of the alignment. For YUV420P at 100x50 with alignment 32,
    // the luma pitch is 128 and the chroma pitch 64, so the planes start at 0, 6400 and 8000 and
    // need 9600 bytes.
    const int pitch = (tight + align - 1) / align * align;
    const qint64 size = qint64(pitch) * format.height(d->height, p);
    // The first plane that does not fit ends the layout; it and the later ones keep a null pointer
    // and pitch 0, which toImage() refuses.
    if (offset + size > d->data.size()) break;
    d->bits[p] = base + offset;
    d->pitch[p] = pitch;
    offset += size;
  }
}

VideoFrame::VideoFrame(const QImage& image) : d(new VideoFramePrivate) {
  // The picture's own bytes, in a format the layer knows (other QImage formats become ARGB32).
  QImage img = image;
  // A null image also lands here; converting it leaves it null, and the check below then returns
  // an empty frame.
  if (VideoFormat::pixelFormatFromImageFormat(img.format()) == VideoFormat::Format_Invalid)
    img = img.convertToFormat(QImage::Format_ARGB32);
  if (img.isNull()) return;
  d->width = img.width();
  d->height = img.height();
  d->format = VideoFormat(img.format());
  d->data = QByteArray(reinterpret_cast<const char*>(img.constBits()), int(img.sizeInBytes()));
  d->bits[0] = reinterpret_cast<uchar*>(d->data.data());
  // Rows keep the padding of the QImage: one that Qt allocated for 5 RGB888 pixels has 15 bytes of
  // picture in a 16-byte row.
  d->pitch[0] = int(img.bytesPerLine());
}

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
// Stores the pointer without taking ownership: the memory must outlive its use through this frame
// and the copies sharing it. frameData() does not change.
void VideoFrame::setBits(uchar* bits, int plane) {
  if (plane < 0 || plane >= 4) return;
  d->bits[plane] = bits;
}
int VideoFrame::bytesPerLine(int plane) const { return plane >= 0 && plane < 4 ? d->pitch[plane] : 0; }
void VideoFrame::setBytesPerLine(int lineSize, int plane) {
  if (plane < 0 || plane >= 4) return;
  d->pitch[plane] = qMax(lineSize, 0);
}
QByteArray VideoFrame::frameData() const { return d->data; }

double VideoFrame::timestamp() const { return d->timestamp; }
void VideoFrame::setTimestamp(double ts) { d->timestamp = ts; }
float VideoFrame::displayAspectRatio() const {
  // An explicit ratio wins; otherwise square pixels are assumed, so 1920x1080 gives about 1.78.
  if (d->dar > 0.0f) return d->dar;
  return d->height > 0 ? float(d->width) / float(d->height) : 0.0f;
}
void VideoFrame::setDisplayAspectRatio(float dar) { d->dar = dar; }

QVariant VideoFrame::metaData(const QString& key) const { return d->meta.value(key); }
// Setting an invalid QVariant removes the key.
void VideoFrame::setMetaData(const QString& key, const QVariant& value) {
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

quint64 qtavtest_frameSerial(const VideoFrame& f) { return f.serial(); }

QImage::Format VideoFrame::imageFormat() const { return format().imageFormat(); }

QImage VideoFrame::toImage(QImage::Format fmt, const QSize& dstSize, const QRectF& roi) const {
  const VideoFormat vf = format();
  if (!isValid() || vf.isHWAccelerated() || vf.planeCount() < 1) return QImage();
  for (int p = 0; p < vf.planeCount() && p < 4; ++p) {
    // One missing plane or zero pitch is enough to give up, since swscale would read through these
    // pointers.
    if (!constBits(p) || bytesPerLine(p) <= 0) return QImage();
  }
  // Convert at the frame's size into a 32-bit image, then cut and scale with QImage.
  const int src = txToAVPixelFormat(vf.pixelFormatFFmpeg());
  if (src < 0) return QImage();
  QImage rgb(width(), height(), QImage::Format_ARGB32);
  if (rgb.isNull()) return QImage();
  SwsContext* sws = sws_getContext(width(), height(), static_cast<AVPixelFormat>(src), width(), height(),
                                   AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return QImage();
  if (!vf.isRGB()) {
    // An unknown colour space is judged by size: 1280x720 is taken as BT.709, 720x576 as BT.601.
    // Known spaces other than BT.709 use the BT.601 coefficients too.
    const bool bt709 = colorSpace() == ColorSpace_BT709 ||
                       (colorSpace() == ColorSpace_Unknown && (width() >= 1280 || height() > 576));
    const int full = colorRange() == ColorRange_Full || vf.pixelFormatFFmpeg() == 12 ? 1 : 0;
    const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // The output is full range; brightness 0 and contrast and saturation of 1 << 16 (1.0 in 16.16
    // fixed point) leave the picture unadjusted.
    sws_setColorspaceDetails(sws, coefficients, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  const uint8_t* srcPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
  int srcStrides[4] = {0, 0, 0, 0};
  for (int p = 0; p < vf.planeCount() && p < 4; ++p) {
    srcPlanes[p] = constBits(p);
    srcStrides[p] = bytesPerLine(p);
  }
  uint8_t* dst[4] = {rgb.bits(), nullptr, nullptr, nullptr};
  const int dstStrides[4] = {int(rgb.bytesPerLine()), 0, 0, 0};
  const int rows = sws_scale(sws, srcPlanes, srcStrides, 0, height(), dst, dstStrides);
  // Freed before the row count is checked, so the failure path does not leak the context.
  sws_freeContext(sws);
  if (rows != height()) return QImage();
  if (!vf.hasAlpha()) rgb = rgb.convertToFormat(QImage::Format_RGB32);
  // An empty roi means the whole picture. Otherwise it grows outward to whole pixels, so a 10x10
  // area at (0.5, 0.5) becomes 11x11 at (0, 0), and is clipped to the picture; one entirely
  // outside gives a null image.
  const QRect cut = roi.isEmpty() ? rgb.rect() : roi.toAlignedRect().intersected(rgb.rect());
  if (cut.isEmpty()) return QImage();
  QImage out = cut == rgb.rect() ? rgb : rgb.copy(cut);
  // An empty dstSize keeps the size of the cut; any other size is filled exactly, stretching the
  // picture if the proportions differ.
  if (!dstSize.isEmpty() && dstSize != out.size())
    out = out.scaled(dstSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return out.format() == fmt ? out : out.convertToFormat(fmt);
}

}  // namespace QtAV
