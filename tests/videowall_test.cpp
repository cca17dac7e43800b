// The video-wall demo, run as a program the way a user runs it: headless, with screenshots whose
// pixels are checked, clips made at test time, bad command lines, and the figures of --stats.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <ostrel/testpattern.h>

namespace {

struct RunResult {
  bool started = false;
  bool crashed = false;
  int exitCode = -1;
  QString out;
  QString err;
};

RunResult runWall(const QStringList& args, int timeoutMs = 60000) {
  // The library's start-up reads and writes its settings in the current directory.
  QTemporaryDir cwd;
  QProcess p;
  p.setWorkingDirectory(cwd.path());
  // The suite's OpenGL ES rerun runs the program on ES too.
  const bool gles = qgetenv("OVK_TEST_GLES") == "1" && !args.contains("--help");
  p.start(QStringLiteral(VIDEOWALL_PATH), gles ? args + QStringList{"--gles"} : args);
  RunResult r;
  r.started = p.waitForStarted(10000);
  if (!r.started) return r;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
  }
  r.crashed = p.exitStatus() != QProcess::NormalExit;
  r.exitCode = p.exitCode();
  r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

std::string describe(const RunResult& r) {
  return QString("exit %1%2\nstdout: %3\nstderr: %4")
      .arg(r.exitCode)
      .arg(r.crashed ? " (crashed)" : "")
      .arg(r.out.right(2000), r.err.right(4000))
      .toStdString();
}

// Largest difference of one channel.
int colourDistance(QRgb a, ostrel::Rgb b) {
  return std::max({std::abs(qRed(a) - b.r), std::abs(qGreen(a) - b.g), std::abs(qBlue(a) - b.b)});
}

// Scaled YUV pictures: BT.601 rounding plus filtering at a few pixels from an edge.
constexpr int kTolerance = 40;

::testing::AssertionResult pixelNear(const QImage& img, QPointF at, ostrel::Rgb want, const char* what) {
  const QPoint p = at.toPoint();
  if (!img.rect().contains(p)) return ::testing::AssertionFailure() << what << " outside the image";
  const QRgb got = img.pixel(p);
  if (colourDistance(got, want) <= kTolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " at (" << p.x() << "," << p.y() << "): got ("
                                       << qRed(got) << "," << qGreen(got) << "," << qBlue(got)
                                       << "), want (" << int(want.r) << "," << int(want.g) << ","
                                       << int(want.b) << ")";
}

// How a participant's picture is turned on screen: `rotation` degrees clockwise (the packet's
// rotation, shown by the QtAV renderers as orientation 360 - rotation counter-clockwise), then
// mirrored left-right.
struct Turn {
  int rotation;
  bool mirrored;
};

// Screen corner (0 TL, 1 TR, 2 BR, 3 BL, clockwise) that shows picture corner `corner`.
int screenCorner(int corner, Turn t) {
  int c = (corner + t.rotation / 90) % 4;
  if (t.mirrored) {
    static constexpr int kMirror[4] = {1, 0, 3, 2};
    c = kMirror[c];
  }
  return c;
}

// The picture's place in a tile in fit mode: centred, its aspect ratio kept (width:height `aspect`).
QRectF fitted(QRectF tile, double aspect) {
  QSizeF size(tile.width(), tile.width() / aspect);
  if (size.height() > tile.height()) size = QSizeF(tile.height() * aspect, tile.height());
  return QRectF(tile.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

// Checks a tile showing a 16:9 pattern in fit mode: the uid colour at the centre, and each corner
// marker of the picture in the screen corner its turn puts it at.
void expectTile(const QImage& img, QRectF tile, long long uid, Turn turn) {
  SCOPED_TRACE("uid " + std::to_string(uid));
  const ostrel::Rgb bg = ostrel::testPatternColor(uid);
  const QRectF pic = fitted(tile, turn.rotation % 180 ? 9.0 / 16.0 : 16.0 / 9.0);
  EXPECT_TRUE(pixelNear(img, pic.center(), bg, "centre"));
  // Picture corners clockwise: TL red, TR green, BR background, BL blue.
  const ostrel::Rgb pictureCorner[4] = {ostrel::kMarkerTopLeft, ostrel::kMarkerTopRight, bg,
                                        ostrel::kMarkerBottomLeft};
  // 5% in from the edges: inside a marker (at least a ninth of the side) whatever the turn.
  const double fx = pic.width() * 0.05, fy = pic.height() * 0.05;
  const QPointF at[4] = {pic.topLeft() + QPointF(fx, fy), pic.topRight() + QPointF(-fx, fy),
                         pic.bottomRight() + QPointF(-fx, -fy), pic.bottomLeft() + QPointF(fx, -fy)};
  static const char* kNames[4] = {"top-left", "top-right", "bottom-right", "bottom-left"};
  for (int corner = 0; corner < 4; ++corner) {
    const int sc = screenCorner(corner, turn);
    EXPECT_TRUE(pixelNear(img, at[sc], pictureCorner[corner], kNames[sc]));
  }
}

// The cell of tile i in a cols x rows grid of `area`, without the gap around it.
QRectF gridCell(QSize area, int cols, int rows, int i, int spanC = 1, int spanR = 1) {
  const int c = i % cols, r = i / cols;
  const int x0 = area.width() * c / cols, x1 = area.width() * (c + spanC) / cols;
  const int y0 = area.height() * r / rows, y1 = area.height() * (r + spanR) / rows;
  return QRectF(x0 + 2, y0 + 2, x1 - x0 - 4, y1 - y0 - 4);
}

// The default participants of a 3x3 wall and how their frame contexts turn them.
struct Participant {
  long long uid;
  Turn turn;
};
const std::vector<Participant> kNine = {
    {1001, {0, false}},   // plain
    {1002, {0, true}},    // mirror flag
    {1003, {90, false}},  // device orientation, a quarter turn
    {1004, {180, false}}, // camera orientation, a half turn
    {1005, {0, false}},
    {1006, {180, true}},  // transform record: mirrored top to bottom
    {1007, {270, false}}, // camera orientation, three quarters
    {1008, {0, false}},
    {1009, {0, false}},   // the shared screen
};

QJsonObject readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

QJsonObject tileOf(const QJsonObject& stats, long long uid) {
  for (const auto& v : stats["tiles"].toArray()) {
    if (v.toObject()["uid"].toVariant().toLongLong() == uid) return v.toObject();
  }
  return {};
}

bool makeClip(const QString& path, const QStringList& encode, const QString& colour, int frames) {
  QProcess p;
  QStringList args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                      QString("color=c=%1:size=320x240:rate=25").arg(colour), "-frames:v",
                      QString::number(frames)};
  args << encode << path;
  p.start("ffmpeg", args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class VideoWallModes : public ::testing::TestWithParam<const char*> {};

// The native item draws frames as they are; the others turn them as their contexts say.
bool appliesTurns(const std::string& mode) { return mode != "native"; }

// Nine tiles, each its participant's pattern in its place, turned as its frame context says.
TEST_P(VideoWallModes, ThreeByThreeWallShowsEachParticipantInPlace) {
  QTemporaryDir dir;
  const QString shot = dir.filePath("wall.png");
  const RunResult r = runWall({"--mode", GetParam(), "--participants", "9", "--size", "960x540",
                               "--fill", "fit", "--frames", "3", "--screenshot", shot});
  ASSERT_FALSE(r.crashed) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_TRUE(r.out.contains("live buffers at exit: 0")) << describe(r);
  const QImage img(shot);
  ASSERT_EQ(img.size(), QSize(960, 540));
  for (size_t i = 0; i < kNine.size(); ++i) {
    const Turn turn = appliesTurns(GetParam()) ? kNine[i].turn : Turn{0, false};
    expectTile(img, gridCell(img.size(), 3, 3, static_cast<int>(i)), kNine[i].uid, turn);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoWallModes, ::testing::Values(VIDEOWALL_MODES),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

class VideoWallFill : public ::testing::TestWithParam<const char*> {};

// A 16:9 picture in a square tile, at the bottom-left corner: the picture's blue marker when
// stretched, the letterbox when fitted, the picture's background when cropped (the marker is cut
// off); the last row switches while running.
TEST_P(VideoWallFill, FillModesPlaceThePictureInTheTile) {
  struct Case {
    QStringList fill;
    ostrel::Rgb want;
  };
  const Case cases[] = {
      {{"--fill", "stretch", "--frames", "3"}, ostrel::kMarkerBottomLeft},
      {{"--fill", "fit", "--frames", "3"}, {0, 0, 0}},
      {{"--fill", "crop", "--frames", "3"}, ostrel::testPatternColor(1001)},
      {{"--fill", "fit", "--at", "0.2:fill:stretch", "--frames", "3"}, ostrel::kMarkerBottomLeft},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill.join(' ').toStdString());
    const QString shot = dir.filePath("fill.png");
    QStringList args = {"--mode", GetParam(), "--participants", "1", "--size", "300x300",
                        "--screenshot", shot};
    const RunResult r = runWall(args + c.fill);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QImage img(shot);
    ASSERT_EQ(img.size(), QSize(300, 300));
    EXPECT_TRUE(pixelNear(img, QPointF(8, 286), c.want, "bottom-left"));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoWallFill, ::testing::Values(VIDEOWALL_FILL_MODES),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// Clips made here play in their tiles, in the formats the engine takes as they are and in one that
// needs converting; a clip shorter than the run loops.
TEST(VideoWall, PlaysClipsGivenWithInput) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  struct Clip {
    const char* file;
    QStringList encode;
    const char* colour;
    ostrel::Rgb rgb;
  };
  const Clip clips[] = {
      {"yuv420p.mp4", {"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"}, "0x3264c8", {0x32, 0x64, 0xc8}},
      {"bgra.nut", {"-c:v", "rawvideo", "-pix_fmt", "bgra"}, "0xc83264", {0xc8, 0x32, 0x64}},
      {"yuv444p.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}, "0x64c832", {0x64, 0xc8, 0x32}},
  };
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.file);
    const QString path = dir.filePath(c.file);
    ASSERT_TRUE(makeClip(path, c.encode, c.colour, 10));
    const QString shot = dir.filePath(QString(c.file) + ".png");
    const QString stats = dir.filePath(QString(c.file) + ".json");
    // Ten frames at 25 fps; 30 shown frames need the file to loop twice.
    const RunResult r = runWall({"--participants", "0", "--input", path, "--size", "320x240", "--fill",
                                 "stretch", "--frames", "30", "--screenshot", shot, "--stats", stats});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QImage img(shot);
    ASSERT_FALSE(img.isNull());
    EXPECT_TRUE(pixelNear(img, QPointF(160, 60), c.rgb, "tile"));
    const QJsonObject tile = tileOf(readJson(stats), 2001);
    EXPECT_EQ(tile["source"].toString(), "file");
    EXPECT_EQ(tile["width"].toInt(), 320);
    EXPECT_GE(tile["received"].toInt(), 30);
  }
}

// A file cut short in the middle plays what it has and loops; nothing crashes.
TEST(VideoWall, PlaysAndLoopsAFileCutShort) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  const QString path = dir.filePath("cut.mkv");
  ASSERT_TRUE(makeClip(path, {"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"}, "0x3264c8", 50));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(f.size() * 6 / 10));
  }
  const QString shot = dir.filePath("cut.png");
  const RunResult r = runWall({"--participants", "0", "--input", path, "--size", "320x240", "--fill",
                               "stretch", "--frames", "60", "--screenshot", shot});
  ASSERT_FALSE(r.crashed) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_TRUE(pixelNear(QImage(shot), QPointF(160, 60), {0x32, 0x64, 0xc8}, "tile"));
}

// Bad input gets one clear line and a non-zero exit status, never a crash.
TEST(VideoWall, RefusesBadInput) {
  QTemporaryDir dir;
  const QString corrupt = dir.filePath("corrupt.mp4");
  {
    QFile f(corrupt);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray junk(64 * 1024, '\0');
    for (int i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    f.write(junk);
  }
  const QString empty = dir.filePath("empty.mkv");
  {
    QFile f(empty);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  struct Case {
    QStringList args;
    const char* message;
  };
  const Case cases[] = {
      {{"--no-such-flag"}, "Unknown option"},
      {{"--participants", "0"}, "empty grid"},
      {{"--participants", "-3"}, "--participants"},
      {{"--participants", "many"}, "--participants"},
      {{"--size", "0x0"}, "--size"},
      {{"--mode", "teletext"}, "--mode"},
      {{"--frames", "0"}, "--frames"},
      {{"--seconds", "soon"}, "--seconds"},
      {{"--seconds", "1", "--screenshot", dir.filePath("wall.jpg")}, "--screenshot"},
      {{"--at", "1:explode:1001"}, "--at"},
      {{"--input", dir.filePath("missing.mp4")}, "missing.mp4"},
      {{"--input", corrupt}, "corrupt.mp4"},
      {{"--input", empty}, "empty.mkv"},
      {{"stray"}, "unexpected argument"},
      {{"--paused", "4242"}, "--paused 4242"},
      {{"--speaker", "4242"}, "--speaker 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const RunResult r = runWall(c.args);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.crashed) << describe(r);
    EXPECT_NE(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(r.err.contains(c.message)) << describe(r);
  }
}

// --help explains every flag.
TEST(VideoWall, HelpListsEveryFlag) {
  const RunResult r = runWall({"--help"});
  ASSERT_FALSE(r.crashed) << describe(r);
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  for (const char* flag : {"--mode", "--participants", "--engine-threads", "--input", "--size",
                           "--frames", "--seconds", "--timeout", "--screenshot", "--stats", "--fill",
                           "--fps-cap", "--overlay", "--speaker", "--paused", "--dispatch-interval",
                           "--gles", "--at"}) {
    EXPECT_TRUE(r.out.contains(flag)) << flag;
  }
}

// Stopped from outside (SIGTERM, as by a service manager or Ctrl+C), a run still shuts down in
// order, writes its figures and leaks nothing.
TEST(VideoWall, EndsCleanlyOnTerminationSignal) {
  QTemporaryDir dir;
  const QString stats = dir.filePath("stats.json");
  QProcess p;
  p.setWorkingDirectory(dir.path());
  p.start(QStringLiteral(VIDEOWALL_PATH), {"--participants", "4", "--stats", stats});
  ASSERT_TRUE(p.waitForStarted(10000));
  QByteArray out;
  while (!out.contains("videowall: running") && p.waitForReadyRead(30000)) out += p.readAllStandardOutput();
  ASSERT_TRUE(out.contains("videowall: running")) << out.toStdString();
  p.terminate();
  ASSERT_TRUE(p.waitForFinished(30000));
  out += p.readAllStandardOutput();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(out.contains("live buffers at exit: 0")) << out.toStdString();
  EXPECT_EQ(readJson(stats)["tiles"].toArray().size(), 4);
}

// A tile that never gets a frame makes the run fail and is named.
TEST(VideoWall, FailsWhenATileNeverReceivesAFrame) {
  const RunResult r = runWall({"--participants", "2", "--seconds", "0.5", "--paused", "1002"});
  EXPECT_FALSE(r.crashed) << describe(r);
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_TRUE(r.err.contains("never received a frame: 1002")) << describe(r);
}

// Removing a participant rebinds the tiles after it; adding it back puts it last; the speaker
// takes a 2x2 block.
TEST(VideoWall, RebindsTilesWhenParticipantsLeaveAndReturn) {
  QTemporaryDir dir;
  const QString shot = dir.filePath("wall.png");
  const QString stats = dir.filePath("stats.json");
  const RunResult r = runWall({"--participants", "9", "--size", "960x540", "--fill", "stretch",
                               "--frames", "3", "--at", "0.3:remove:1002", "--at", "0.6:add:1002",
                               "--at", "0.6:speaker:1005", "--screenshot", shot, "--stats", stats});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img(shot);
  ASSERT_EQ(img.size(), QSize(960, 540));
  // Twelve cells (the speaker counts four) in 3 columns by 4 rows; order 1001 1003 ... 1009 1002.
  const std::vector<long long> order = {1001, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1002};
  std::vector<int> cellOf = {2, 5, 6, 0, 7, 8, 9, 10, 11};
  for (size_t i = 0; i < order.size(); ++i) {
    const bool speaker = order[i] == 1005;
    const QRectF cell = gridCell(img.size(), 3, 4, cellOf[i], speaker ? 2 : 1, speaker ? 2 : 1);
    SCOPED_TRACE("tile " + std::to_string(i));
    EXPECT_TRUE(pixelNear(img, cell.center(), ostrel::testPatternColor(order[i]), "centre"));
  }
  const QJsonObject s = readJson(stats);
  EXPECT_EQ(s["tiles_on_wall"].toInt(), 9);
  EXPECT_TRUE(tileOf(s, 1002)["on_wall"].toBool());
}

// The figures of a 16-participant wall in each mode: every tile fed, CPU and memory measured,
// nothing leaked. The printed line is what other ways of showing video are compared against.
TEST_P(VideoWallModes, StatsOfSixteenParticipants) {
  QTemporaryDir dir;
  const QString stats = dir.filePath("stats.json");
  const RunResult r = runWall({"--mode", GetParam(), "--participants", "16", "--seconds", "2", "--stats", stats});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QJsonObject s = readJson(stats);
  ASSERT_EQ(s["tiles"].toArray().size(), 16);
  for (const auto& v : s["tiles"].toArray()) {
    const QJsonObject t = v.toObject();
    EXPECT_GT(t["received"].toInt(), 0) << t["uid"].toInt();
    EXPECT_LE(t["received"].toInt(), t["produced"].toInt()) << t["uid"].toInt();
  }
  EXPECT_GT(s["dispatcher_ticks"].toInt(), 0);
  EXPECT_GT(s["cpu_seconds"].toDouble(), 0);
  EXPECT_GT(s["peak_rss_kb"].toInt(), 0);
  EXPECT_EQ(s["live_buffers_at_exit"].toInt(), 0);
  std::printf("16 participants, %s: %.0f frames/s shown of %.0f produced, %.1f ticks/s, CPU %.0f%%, peak %d MB\n",
              qPrintable(s["mode"].toString()), s["frames_received_per_second"].toDouble(),
              s["frames_produced"].toDouble() / s["seconds"].toDouble(),
              s["dispatcher_tick_rate"].toDouble(), s["cpu_percent"].toDouble(),
              s["peak_rss_kb"].toInt() / 1024);
}

}  // namespace
