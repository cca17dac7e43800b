#pragma once
// Clips made by the ffmpeg command at test time, and FFmpeg's own reading of them: the reference
// picture (`ffmpeg -i clip -frames:v 1 ref.png`) and the first frame's planes as decoded.

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace ovktest {

inline bool runFfmpeg(const QStringList& args) {
  QProcess p;
  p.start("ffmpeg", QStringList{"-v", "error", "-y"} + args);
  return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Four flat quadrants of distinct colours (top-left, top-right, bottom-left, bottom-right), w x h.
inline QString quadrantSource(int w, int h) {
  const int hw = w / 2, hh = h / 2;
  return QString("color=c=0x30c040:s=%1x%2,"
                 "drawbox=x=%3:y=0:w=%3:h=%4:color=0xc83264:t=fill,"
                 "drawbox=x=0:y=%4:w=%3:h=%4:color=0x2050d0:t=fill,"
                 "drawbox=x=%3:y=%4:w=%3:h=%4:color=0xe8d020:t=fill")
      .arg(w)
      .arg(h)
      .arg(hw)
      .arg(hh);
}

// A clip of `frames` frames of the quadrant picture, encoded with `encode` (codec, format, tags).
inline bool makeQuadrantClip(const QString& path, int w, int h, const QStringList& encode, int frames = 5,
                             const QStringList& filters = {}) {
  QStringList args = {"-f", "lavfi", "-i", quadrantSource(w, h), "-frames:v", QString::number(frames)};
  if (!filters.isEmpty()) args << "-vf" << filters.join(',');
  return runFfmpeg(args + encode + QStringList{path});
}

// FFmpeg's own picture of the clip's first frame.
inline QImage ffmpegReference(const QString& clip, const QString& png) {
  if (!runFfmpeg({"-i", clip, "-frames:v", "1", png})) return QImage();
  return QImage(png).convertToFormat(QImage::Format_RGB32);
}

// The first frame's planes as decoded (yuv420p or yuvj420p: no conversion), back to back.
inline std::vector<uint8_t> decodedPlanes(const QString& clip, const QString& raw, const char* pixFmt) {
  if (!runFfmpeg({"-i", clip, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pixFmt, raw})) return {};
  QFile f(raw);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = f.readAll();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Centres of the quadrants, as fractions of the picture.
inline std::vector<QPointF> quadrantCentres() { return {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}; }

// Largest per-channel difference between `got` at picture point `at` inside `area` and the
// reference at the same point of the picture.
inline int referenceDistance(const QImage& got, QRectF area, const QImage& ref, QPointF at) {
  const QPoint g = (area.topLeft() + QPointF(at.x() * area.width(), at.y() * area.height())).toPoint();
  const QPoint r = QPointF(at.x() * ref.width(), at.y() * ref.height()).toPoint();
  const QRgb a = got.pixel(g), b = ref.pixel(r);
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace ovktest
