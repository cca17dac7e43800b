#pragma once
// One decoded picture. Implicitly shared: copies are cheap and share the planes, the meta data and
// the values kept in it; a setter on one copy detaches that copy only.
//
// Planes may point into memory the frame does not own (setBits); whoever builds such a frame keeps
// that memory alive, usually by storing its owner in the meta data, whose QVariant values live as
// long as any copy of the frame.
//
// A default-constructed (empty) frame is not valid; handed to a renderer it clears the picture.
//
// Threading: a frame object is used by one thread at a time; distinct copies may be used on
// different threads at once (the shared state is reference counted and not changed after sharing).

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSharedDataPointer>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "QtAV/QtAV_Global.h"
#include "QtAV/VideoFormat.h"

namespace QtAV {

class VideoFramePrivate;

class VideoFrame {
 public:
  VideoFrame();
  // A frame of the given size and format. With non-empty `data` the planes point into it, rows
  // padded to `alignment` bytes (the frame keeps the array); with empty `data` the frame has no
  // planes until setBits() gives them.
  VideoFrame(int width, int height, const VideoFormat& format, const QByteArray& data = QByteArray(),
             int alignment = 1);
  // A copy of the image's pixels (formats the layer has no name for are converted to ARGB32).
  VideoFrame(const QImage& image);
  VideoFrame(const VideoFrame& other);
  VideoFrame& operator=(const VideoFrame& other);
  ~VideoFrame();

  // Size at least 1x1 and a valid format.
  bool isValid() const;
  int width() const;
  int height() const;
  QSize size() const;
  VideoFormat format() const;
  int pixelFormatFFmpeg() const { return format().pixelFormatFFmpeg(); }
  VideoFormat::PixelFormat pixelFormat() const { return format().pixelFormat(); }
  // The QImage format of the frame's own pixel format (Format_Invalid when there is none).
  QImage::Format imageFormat() const;
  int planeCount() const;
  // Size in pixels of plane `plane`.
  int planeWidth(int plane) const;
  int planeHeight(int plane) const;

  // Start of plane `plane`, null when unset or out of range.
  uchar* bits(int plane = 0);
  const uchar* constBits(int plane = 0) const;
  const uchar* bits(int plane = 0) const { return constBits(plane); }
  void setBits(uchar* bits, int plane = 0);
  // Bytes from the start of one row of the plane to the next.
  int bytesPerLine(int plane = 0) const;
  void setBytesPerLine(int lineSize, int plane = 0);
  // The frame's own data (empty for frames over foreign memory).
  QByteArray frameData() const;

  double timestamp() const;
  void setTimestamp(double ts);
  // Width / height of the picture as displayed; the frame's own width / height unless set.
  float displayAspectRatio() const;
  void setDisplayAspectRatio(float dar);

  QVariant metaData(const QString& key) const;
  void setMetaData(const QString& key, const QVariant& value);
  QVariantMap availableMetaData() const;

  // Colour description; both Unknown unless set. The OpenGL renderer reads an Unknown space as RGB
  // for RGB formats and otherwise as BT.709 for frames at least 1280 wide or more than 576 high,
  // BT.601 for smaller ones; an Unknown range as Full.
  ColorSpace colorSpace() const;
  void setColorSpace(ColorSpace value);
  ColorRange colorRange() const;
  void setColorRange(ColorRange value);

  // The picture from the frame's CPU planes as an image of `fmt`, scaled to `dstSize` (the frame's
  // size when empty) after cutting it to `roi` (pixels of the frame; the whole frame when empty).
  // YUV is read by the frame's colour description (BT.601 or BT.709, limited or full range).
  // A null image for a frame without CPU planes, an unknown format or an impossible conversion.
  QImage toImage(QImage::Format fmt = QImage::Format_ARGB32, const QSize& dstSize = QSize(),
                 const QRectF& roi = QRect()) const;

 private:
  // Identity of the shared picture: equal for copies, different for frames built separately and
  // for a copy after it detached. Renderers use it to skip re-uploading a frame already uploaded.
  quint64 serial() const;
  friend class OpenGLVideo;
  friend class OpenGLVideoPrivate;
  friend quint64 qtavtest_frameSerial(const VideoFrame& f);

  QSharedDataPointer<VideoFramePrivate> d;
};

}  // namespace QtAV

Q_DECLARE_METATYPE(QtAV::VideoFrame)
