#pragma once
// Helpers shared by the QtAV-layer suites: frames over engine buffers, pixel checks.

#include <cstdlib>
#include <memory>
#include <string>

#include <QImage>
#include <QMetaType>
#include <QVariant>

#include <QtAV/VideoFormat.h>
#include <QtAV/VideoFrame.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

Q_DECLARE_METATYPE(std::shared_ptr<TxVideoImageBuffer>)

namespace qtavtest {

// A frame whose planes point into `buffer` (planes back to back, tight rows); the buffer is kept
// alive by the frame's meta data. It says what the engine's YUV is: BT.601, limited range.
inline QtAV::VideoFrame frameOver(const std::shared_ptr<TxVideoImageBuffer>& buffer) {
  const QtAV::VideoFormat fmt(buffer->format());
  QtAV::VideoFrame f(buffer->width(), buffer->height(), fmt);
  uint8_t* p = buffer->data();
  for (int i = 0; i < fmt.planeCount(); ++i) {
    f.setBits(p, i);
    const int bpl = fmt.bytesPerLine(f.width(), i);
    f.setBytesPerLine(bpl, i);
    p += bpl * (i == 0 ? f.height() : fmt.chromaHeight(f.height()));
  }
  f.setMetaData(QStringLiteral("buffer"), QVariant::fromValue(buffer));
  if (!fmt.isRGB()) {
    f.setColorSpace(QtAV::ColorSpace_BT601);
    f.setColorRange(QtAV::ColorRange_Limited);
  }
  return f;
}

// The engine's pattern without the moving parts.
inline std::shared_ptr<TxVideoImageBuffer> pattern(int format, int w, int h, int64_t uid = 1) {
  ostrel::TestPattern tp;
  tp.uid = uid;
  tp.drawUid = false;
  tp.drawMovingSquare = false;
  return ostrel::makeTestPatternBuffer(format, w, h, tp);
}

inline std::shared_ptr<TxVideoImageBuffer> solid(int format, int w, int h, ostrel::Rgb c) {
  auto b = TxSoftwareVideoBuffer::create(format, w, h);
  ostrel::fillSolid(*b, c);
  return b;
}

inline std::string describe(QRgb p) {
  return "(" + std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p)) + ")";
}

inline bool near(QRgb p, ostrel::Rgb c, int tol = 8) {
  return std::abs(qRed(p) - c.r) <= tol && std::abs(qGreen(p) - c.g) <= tol && std::abs(qBlue(p) - c.b) <= tol;
}

}  // namespace qtavtest
