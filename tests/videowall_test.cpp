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
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <ostrel/testpattern.h>

#include "ffmpegclips.h"

namespace {

struct RunResult {
  bool started = false;
  bool crashed = false;
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs the wall in `cwd`, where the library's start-up reads and writes its settings.
RunResult runWallIn(const QString& cwd, const QStringList& args, int timeoutMs = 60000,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setWorkingDirectory(cwd);
  p.setProcessEnvironment(env);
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

RunResult runWall(const QStringList& args, int timeoutMs = 60000) {
  QTemporaryDir cwd;
  return runWallIn(cwd.path(), args, timeoutMs);
}

// The native item is registered only by the render types other than 4.
QStringList modeArgs(const char* mode) {
  QStringList args{"--mode", mode};
  if (std::string(mode) == "native") args << "--render-type" << "2";
  return args;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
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

// How a participant's camera is mounted: its pictures arrive turned so that a renderer must turn
// them `rotation` degrees clockwise, then mirror them left-right, to show them upright (what the
// frame context's codes ask for).
struct Turn {
  int rotation;
  bool mirrored;
};

// Screen corner (0 TL, 1 TR, 2 BR, 3 BL, clockwise) that shows picture corner `corner` after the
// turn.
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

// Checks a tile showing a participant's pattern from a 16:9 camera with `mount`, in fit mode: the
// uid colour at the centre and each corner marker of the upright pattern in its own corner, the
// picture portrait for quarter turns. Unless `turnedBack` (a renderer that stretches frames as
// they come): then the delivered 16:9 picture, each marker in the corner the mount turned it to.
void expectTile(const QImage& img, QRectF tile, long long uid, Turn mount, bool turnedBack = true) {
  SCOPED_TRACE("uid " + std::to_string(uid));
  const ostrel::Rgb bg = ostrel::testPatternColor(uid);
  const QRectF pic = fitted(tile, turnedBack && mount.rotation % 180 ? 9.0 / 16.0 : 16.0 / 9.0);
  EXPECT_TRUE(pixelNear(img, pic.center(), bg, "centre"));
  // Upright picture corners clockwise: TL red, TR green, BR background, BL blue.
  const ostrel::Rgb pictureCorner[4] = {ostrel::kMarkerTopLeft, ostrel::kMarkerTopRight, bg,
                                        ostrel::kMarkerBottomLeft};
  // 5% in from the edges: inside a marker (at least a ninth of the side) whatever the turn.
  const double fx = pic.width() * 0.05, fy = pic.height() * 0.05;
  const QPointF at[4] = {pic.topLeft() + QPointF(fx, fy), pic.topRight() + QPointF(-fx, fy),
                         pic.bottomRight() + QPointF(-fx, -fy), pic.bottomLeft() + QPointF(fx, -fy)};
  static const char* kNames[4] = {"top-left", "top-right", "bottom-right", "bottom-left"};
  for (int corner = 0; corner < 4; ++corner) {
    int sc = corner;
    // As delivered: the buffer corner that the turn would bring to this upright corner.
    if (!turnedBack) {
      for (int b = 0; b < 4; ++b)
        if (screenCorner(b, mount) == corner) sc = b;
    }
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

// The default participants of a 3x3 wall and how their cameras are mounted (their frame contexts
// say so).
struct Participant {
  long long uid;
  Turn mount;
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
  const QStringList source = {"-f", "lavfi", "-i", QString("color=c=%1:size=320x240:rate=25").arg(colour),
                              "-frames:v", QString::number(frames)};
  return ovktest::runFfmpeg(source + encode + QStringList{path});
}

class VideoWallModes : public ::testing::TestWithParam<const char*> {};

// Nine tiles, each its participant's pattern in its place and upright, in every mode (the native
// item draws the picture unturned; the wall turns the item as a host does).
TEST_P(VideoWallModes, ThreeByThreeWallShowsEachParticipantInPlace) {
  QTemporaryDir dir;
  const QString shot = dir.filePath("wall.png");
  const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--participants", "9", "--size", "960x540",
                               "--fill", "fit", "--frames", "3", "--screenshot", shot});
  ASSERT_FALSE(r.crashed) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_TRUE(r.out.contains("live buffers at exit: 0")) << describe(r);
  const QImage img(shot);
  ASSERT_EQ(img.size(), QSize(960, 540));
  for (size_t i = 0; i < kNine.size(); ++i) {
    expectTile(img, gridCell(img.size(), 3, 3, static_cast<int>(i)), kNine[i].uid, kNine[i].mount);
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
    QStringList args = modeArgs(GetParam()) + QStringList{"--participants", "1", "--size", "300x300",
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
      {{"--at", "1:fps:99"}, "--at '1:fps:99': fps takes a cap of 2..30"},
      {{"--at", "1:fill:sideways"}, "--at '1:fill:sideways': fill takes stretch, fit or crop"},
      {{"--at", "1:remove:someone"}, "--at '1:remove:someone': remove takes a non-zero uid"},
      {{"--at", "1:key:x"}, "--at '1:key:x': key takes one of"},
      {{"--at", "1:pause:4242"}, "--at 1:pause:4242: no participant has this uid"},
      {{"--render-type", "5"}, "--render-type must be 2, 3 or 4"},
      {{"--render-type", "4", "--mode", "native"}, "--mode native needs render type 2 or 3"},
      {{"--hw", "d3d12"}, "--hw must be d3d11, d3d9 or mixed"},
      {{"--gles-render-mode"}, "--gles-render-mode needs --hw"},
      {{"--at", "1:fail-map:1001"}, "--at '1:fail-map:1001': fail-map needs --hw"},
      {{"--hw", "d3d11", "--participants", "2", "--at", "1:fail-map:2001"},
       "--at '1:fail-map:2001': 2001 is not a hardware participant (with --hw they are 1001..1002)"},
      {{"--hw", "d3d11", "--mode", "painter"}, "--hw needs a mode that shows hardware frames"},
      {{"--seconds", "2", "--at", "3:pause:1001"}, "--at '3:pause:1001': 3 s is not before the end of the run"},
      {{"--frames", "2", "--timeout", "5", "--at", "6:key:q"}, "not before the end of the run (5 s, --timeout"},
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
                           "--gles", "--at", "--render-type", "render.ini", "--hw", "--gles-render-mode"}) {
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
  const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--participants", "16", "--seconds", "2", "--stats", stats});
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

// The wall follows the library's start-up: --render-type, else render.ini of the directory it is
// started from. Render type 3 has no Direct3D 11 window here, so the wall settles on 2 and says so.
TEST(VideoWall, FollowsTheLibrarysStartUp) {
  const bool esRerun = qgetenv("OVK_TEST_GLES") == "1";
  struct Case {
    const char* name;
    QByteArray ini;  // render.ini of the start directory; empty: none
    QStringList args;
    int type;
    const char* mode;
    bool gles;
    bool pacing;
    const char* said;  // on standard output, or nullptr
    bool iniUntouched;
  };
  const Case cases[] = {
      {"nothing", "", {}, 4, "widgets", false, true, nullptr, false},
      {"render.ini 2", "[%General]\nrendertype=2\ndelayupdate=1\n", {}, 2, "native", true, true, nullptr, true},
      {"render.ini 2 without pacing", "[%General]\nrendertype=2\ndelayupdate=0\n", {}, 2, "native", true, false,
       nullptr, true},
      {"render.ini 3", "[%General]\nrendertype=3\ndelayupdate=1\n", {}, 2, "native", true, true,
       "render type 3 needs Qt Quick's Direct3D 11 scene graph, which this platform lacks; restarting as "
       "--render-type 2", true},
      {"flag 3", "", {"--render-type", "3"}, 2, "native", true, true,
       "render type 3 needs Qt Quick's Direct3D 11 scene graph, which this platform lacks; settled on render "
       "type 2", false},
      {"flag wins over render.ini", "[%General]\nrendertype=2\ndelayupdate=1\n", {"--render-type", "4"}, 4,
       "widgets", false, true, nullptr, true},
      {"flag 2 with the qml mode", "", {"--render-type", "2", "--mode", "qml"}, 2, "qml", true, true, nullptr,
       false},
      // Render type 0 is no backend; delayupdate, missing, reads 0: pacing off.
      {"not a number", "[%General]\nrendertype=fast\n", {}, 0, "widgets", false, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir cwd;
    const QString ini = cwd.filePath("render.ini");
    if (!c.ini.isEmpty()) {
      ASSERT_TRUE(writeFile(ini, c.ini));
    }
    const QString stats = cwd.filePath("stats.json");
    const RunResult r = runWallIn(cwd.path(), c.args + QStringList{"--participants", "2", "--frames", "2",
                                                                    "--stats", stats});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QJsonObject s = readJson(stats);
    EXPECT_EQ(s["render_type"].toInt(), c.type) << describe(r);
    EXPECT_EQ(s["mode"].toString(), c.mode);
    EXPECT_EQ(s["gl"].toString(), c.gles || esRerun ? "es" : "desktop");
    EXPECT_EQ(s["pacing"].toBool(), c.pacing);
    if (c.said) {
      EXPECT_TRUE(r.out.contains(c.said)) << describe(r);
    }
    if (c.iniUntouched) {
      EXPECT_EQ(readFile(ini), c.ini);
    } else if (c.args.contains("--render-type")) {
      EXPECT_FALSE(QFile::exists(ini)) << "the start directory's render.ini is not written";
    } else {
      EXPECT_TRUE(readFile(ini).contains("rendertype=")) << readFile(ini).toStdString();
    }
  }
}

// Desktop OpenGL forced by .gl.nogles and --gles cannot both hold.
TEST(VideoWall, RefusesGlesWhenNoGlesForcesDesktop) {
  QTemporaryDir cwd;
  ASSERT_TRUE(writeFile(cwd.filePath(".gl.nogles"), "1"));
  const RunResult r = runWallIn(cwd.path(), {"--gles", "--participants", "1", "--frames", "1"});
  EXPECT_FALSE(r.crashed) << describe(r);
  EXPECT_EQ(r.exitCode, 2) << describe(r);
  EXPECT_TRUE(r.err.contains("--gles contradicts .gl.nogles")) << describe(r);
}

// Q and Esc end the run the way the end of --seconds does: screenshot and figures are written.
TEST(VideoWall, QAndEscEndTheRunLikeTheEndOfSeconds) {
  for (const char* key : {"q", "esc"}) {
    SCOPED_TRACE(key);
    QTemporaryDir dir;
    const QString shot = dir.filePath("wall.png");
    const QString stats = dir.filePath("stats.json");
    const RunResult r = runWall({"--participants", "4", "--size", "640x360", "--seconds", "60", "--at",
                                 QString("0.5:key:%1").arg(key), "--screenshot", shot, "--stats", stats});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(QImage(shot).size(), QSize(640, 360));
    const QJsonObject s = readJson(stats);
    EXPECT_LT(s["seconds"].toDouble(), 30);
    EXPECT_EQ(s["tiles"].toArray().size(), 4);
  }
}

// The overlay's fps and the stats count frames drawn, so a cap below the sources' rates shows; the
// library's widgets repaint as frames arrive and are not paced.
TEST(VideoWall, FpsCountsDrawnFramesSoTheCapShows) {
  for (const char* mode : {"painter", "qml", "native"}) {
    SCOPED_TRACE(mode);
    QTemporaryDir dir;
    const QString stats = dir.filePath("stats.json");
    // One participant sending 30 a second: a window repainted for another tile would show this
    // tile's newest frame too, beyond its own cap.
    const RunResult r = runWall(modeArgs(mode) + QStringList{"--participants", "1", "--fps-cap", "5",
                                                             "--seconds", "2", "--stats", stats});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QJsonObject s = readJson(stats);
    for (const auto& v : s["tiles"].toArray()) {
      const QJsonObject t = v.toObject();
      SCOPED_TRACE(t["uid"].toInt());
      EXPECT_GT(t["drawn"].toInt(), 0);
      // The source sends 30 a second; the cap lets 5 through, plus the repaints the window makes for
      // other reasons (the overlay's figures twice a second; on a loaded machine the QML modes
      // repaint a few times more), which show the newest frame too. Well below the source's rate.
      EXPECT_LE(t["drawn"].toDouble(), 12.0 * s["seconds"].toDouble() + 2.0);
      EXPECT_LE(t["drawn"].toInt(), t["received"].toInt());
      EXPECT_EQ(t["dropped"].toInt(), t["produced_on_wall"].toInt() - t["drawn"].toInt());
    }
  }
}

// Frames produced while a tile was off the wall are not counted as dropped when it comes back.
TEST(VideoWall, ReAddedTileDoesNotCountFramesProducedAwayAsDropped) {
  QTemporaryDir dir;
  const QString stats = dir.filePath("stats.json");
  const RunResult r = runWall({"--participants", "4", "--seconds", "2.5", "--at", "0.3:remove:1002", "--at",
                               "1.5:add:1002", "--stats", stats});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QJsonObject t = tileOf(readJson(stats), 1002);
  const int away = t["produced"].toInt() - t["produced_on_wall"].toInt();
  // About 1.2 s at the stream's rate; how many depends on the machine's load.
  EXPECT_GT(away, 0);
  // Dropped counts only what was produced while on the wall (how many were not drawn depends on
  // the machine's load).
  EXPECT_EQ(t["dropped"].toInt(), std::max(0, t["produced_on_wall"].toInt() - t["drawn"].toInt()));
}

// Quiet by default: with no logging variable set, the wall prints its own lines only, in every
// mode; a level ORKA_LOG_LEVEL does not know is said once.
TEST_P(VideoWallModes, DefaultRunPrintsOnlyItsOwnLines) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("QT_LOGGING_RULES");
  env.remove("ORKA_LOG_LEVEL");
  QTemporaryDir cwd;
  const RunResult r = runWallIn(cwd.path(), modeArgs(GetParam()) + QStringList{"--participants", "4", "--frames", "2"},
                                60000, env);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  for (const QString& line : (r.out + "\n" + r.err).split('\n', Qt::SkipEmptyParts))
    EXPECT_TRUE(line.startsWith("videowall: ")) << line.toStdString();

  env.insert("ORKA_LOG_LEVEL", "loud");
  const RunResult loud = runWallIn(cwd.path(), modeArgs(GetParam()) + QStringList{"--participants", "1", "--frames", "2"},
                                   60000, env);
  ASSERT_EQ(loud.exitCode, 0) << describe(loud);
  EXPECT_EQ(loud.err.count("ORKA_LOG_LEVEL=\"loud\" is not a level"), 1) << describe(loud);
}

// The native item's renderer stretches by design; the wall places the item at the fill mode's
// rectangle, so the mode shown is the one asked for.
TEST(VideoWall, NativeModeShowsTheFillModeAsked) {
  QTemporaryDir dir;
  const QString stats = dir.filePath("stats.json");
  const RunResult r = runWall(modeArgs("native") + QStringList{"--participants", "1", "--fill", "fit",
                                                               "--frames", "2", "--stats", stats});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(readJson(stats)["fill"].toString(), "fit");
}

// Hardware participants in every tile, through each interop road: every tile shows its participant,
// the figures name each tile's road (no map fails, nothing falls back), nothing is left alive.
struct HwCase {
  const char* name;
  QStringList args;
  const char* mode;
  bool gles;        // the targets draw with OpenGL ES
  bool streamMode;  // --gles-render-mode
};


std::string expectedRoad(const HwCase& c, const std::string& decoder, bool gles) {
  if (std::string(c.mode) == "native") return "native readback";
  if (decoder == "d3d9") return gles ? "d3d9-egl" : "d3d9-wgl";
  if (!gles) return "wgl";
  return c.streamMode ? "stream" : "pbuffer";
}

void PrintTo(const HwCase& c, std::ostream* os) { *os << c.name; }

class VideoWallHardware : public ::testing::TestWithParam<HwCase> {};

TEST_P(VideoWallHardware, ThreeByThreeWallShowsEveryHardwareParticipant) {
  const HwCase& c = GetParam();
  const bool gles = c.gles || qgetenv("OVK_TEST_GLES") == "1";
  QTemporaryDir dir;
  const QString shot = dir.filePath("wall.png");
  const QString stats = dir.filePath("stats.json");
  // The overlay's road line would cover the corners of the narrow tiles. A tile falling back
  // shows nothing for the frame whose map failed, so a few more frames are waited for.
  const RunResult r = runWall(c.args + QStringList{"--mode", c.mode, "--participants", "9", "--size", "960x540",
                                                   "--fill", "fit", "--frames", "5", "--overlay", "off",
                                                   "--screenshot", shot, "--stats", stats});
  ASSERT_FALSE(r.crashed) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img(shot);
  ASSERT_EQ(img.size(), QSize(960, 540));
  for (size_t i = 0; i < kNine.size(); ++i) {
    expectTile(img, gridCell(img.size(), 3, 3, static_cast<int>(i)), kNine[i].uid, kNine[i].mount);
  }
  const QJsonObject s = readJson(stats);
  EXPECT_EQ(s["live_buffers_at_exit"].toInt(), 0);
  EXPECT_EQ(s["live_com_objects_at_exit"].toInt(), 0);
  EXPECT_EQ(s["live_egl_surfaces_at_exit"].toInt(), 0);
  for (const auto& v : s["tiles"].toArray()) {
    const QJsonObject t = v.toObject();
    SCOPED_TRACE(t["uid"].toInt());
    const std::string decoder = t["decoder"].toString().toStdString();
    EXPECT_TRUE(decoder == "d3d11" || decoder == "d3d9") << decoder;
    EXPECT_EQ(t["road"].toString().toStdString(), expectedRoad(c, decoder, gles));
    EXPECT_EQ(t["map_failures"].toInt(), 0);
    EXPECT_EQ(t["fallbacks"].toInt(), 0);
    // The zero-copy roads leave the picture on the GPU; the wall's stream decodes on another adapter
    // than ANGLE's (the copy path), the native item takes CPU planes.
    const std::string road = t["road"].toString().toStdString();
    if (road == "stream" || road == "native readback")
      EXPECT_GT(t["cpu_picture_bytes_per_frame"].toDouble(), 0.0) << road;
    else
      EXPECT_EQ(t["cpu_picture_bytes_per_frame"].toDouble(), 0.0) << road;
  }
  EXPECT_GE(s["gpu_delay_ms"].toInt(), 1) << "the GPU timeline's default delay is on";
}

const HwCase kHwCases[] = {
    {"StreamOnWidgets", {"--render-type", "2", "--hw", "d3d11", "--gles-render-mode"}, "widgets", true, true},
    {"StreamOnQml", {"--render-type", "2", "--hw", "d3d11", "--gles-render-mode"}, "qml", true, true},
    {"PbufferOnWidgets", {"--render-type", "2", "--hw", "d3d11"}, "widgets", true, false},
    {"PbufferOnQml", {"--render-type", "2", "--hw", "d3d11"}, "qml", true, false},
    {"D3D9EglOnWidgets", {"--render-type", "2", "--hw", "d3d9"}, "widgets", true, false},
    {"WglOnWidgets", {"--hw", "d3d11"}, "widgets", false, false},
    {"WglOnQml", {"--hw", "d3d11"}, "qml", false, false},
    {"D3D9WglOnQml", {"--hw", "d3d9"}, "qml", false, false},
    // Render type 3 settles on 2 here: pbuffer and d3d9-egl side by side.
    {"MixedOnRenderType3", {"--render-type", "3", "--hw", "mixed"}, "widgets", true, false},
    {"MixedNative", {"--render-type", "2", "--hw", "mixed"}, "native", true, false},
};

INSTANTIATE_TEST_SUITE_P(Roads, VideoWallHardware, ::testing::ValuesIn(kHwCases),
                         [](const ::testing::TestParamInfo<HwCase>& p) { return std::string(p.param.name); });

// A laptop whose decoders run on one adapter and GL (ANGLE's device) on another (the "hybrid-gpu"
// driver profile): a legacy share handle opens only on the adapter that made it, so the pbuffer
// roads cannot share. Every tile still shows its participant, through the CPU fall-back; each
// tile's resource says why once; and the platform refused nothing (the wall would exit 4). The run
// is timed rather than counted: frames decoded before the first map failed are hardware frames
// still, and a slow GUI thread (a sanitizer build) may take all of a short count that way.
TEST(VideoWall, OnAHybridLaptopThePbufferRoadsShowEveryTileThroughTheCpuFallBack) {
  const struct {
    const char* name;
    const char* hw;
    const char* mode;
  } cases[] = {{"pbuffer on widgets", "d3d11", "widgets"},
               {"pbuffer on qml", "d3d11", "qml"},
               {"d3d9-egl on widgets", "d3d9", "widgets"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OVK_SIM_PROFILE", "hybrid-gpu");
    QTemporaryDir cwd, dir;
    const QString shot = dir.filePath("wall.png");
    const QString stats = dir.filePath("stats.json");
    const RunResult r = runWallIn(cwd.path(),
                                  {"--render-type", "2", "--hw", c.hw, "--mode", c.mode, "--participants", "9",
                                   "--size", "960x540", "--fill", "fit", "--seconds", "2", "--overlay", "off",
                                   "--screenshot", shot, "--stats", stats},
                                  60000, env);
    ASSERT_FALSE(r.crashed) << describe(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QImage img(shot);
    ASSERT_EQ(img.size(), QSize(960, 540));
    for (size_t i = 0; i < kNine.size(); ++i)
      expectTile(img, gridCell(img.size(), 3, 3, static_cast<int>(i)), kNine[i].uid, kNine[i].mount);
    const QJsonObject s = readJson(stats);
    EXPECT_EQ(s["sim_profile"].toString(), "hybrid-gpu");
    EXPECT_EQ(s["platform_violations"].toObject()["count"].toInt(), 0) << describe(r);
    for (const auto& v : s["tiles"].toArray()) {
      const QJsonObject t = v.toObject();
      SCOPED_TRACE(t["uid"].toInt());
      EXPECT_EQ(t["road"].toString(), "cpu fall-back");
      EXPECT_EQ(t["fallbacks"].toInt(), 1);
    }
    // One line per tile's resource, none twice.
    QSet<QString> told;
    int lines = 0;
    for (const QString& line : (r.out + "\n" + r.err).split('\n', Qt::SkipEmptyParts)) {
      if (!line.contains("frames go through CPU planes: the decoder's adapter is not ANGLE's")) continue;
      ++lines;
      told.insert(line.mid(line.indexOf("this: ")));
    }
    EXPECT_EQ(lines, 9) << describe(r);
    EXPECT_EQ(told.size(), lines) << describe(r);
  }
}

// One hardware tile's maps fail for good during the run: from then on it shows its picture through
// the CPU fall-back, the others stay on their road, and the figures count it. On the WGL road the
// fall-back's frames have the format the road drew (NV12), and its picture must be right too.
struct FallBackCase {
  const char* name;
  QStringList road;
  const char* roadName;
};
class VideoWallFallBack : public ::testing::TestWithParam<FallBackCase> {};

TEST_P(VideoWallFallBack, TileWhoseMapsFailGoesOverToTheCpuFallBack) {
  const FallBackCase& c = GetParam();
  if (std::string(c.roadName) == "wgl" && qgetenv("OVK_TEST_GLES") == "1") GTEST_SKIP() << "WGL is desktop GL";
  QTemporaryDir dir;
  const QString shot = dir.filePath("wall.png");
  const QString stats = dir.filePath("stats.json");
  QStringList args = c.road;
  args << QStringList{"--mode", "widgets", "--participants", "9", "--size", "960x540", "--fill", "fit", "--at",
                      "0.5:fail-map:1005", "--frames", "5", "--overlay", "off", "--screenshot", shot, "--stats", stats};
  const RunResult r = runWall(args);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img(shot);
  ASSERT_EQ(img.size(), QSize(960, 540));
  for (size_t i = 0; i < kNine.size(); ++i)
    expectTile(img, gridCell(img.size(), 3, 3, static_cast<int>(i)), kNine[i].uid, kNine[i].mount);
  const QJsonObject s = readJson(stats);
  for (const auto& v : s["tiles"].toArray()) {
    const QJsonObject t = v.toObject();
    SCOPED_TRACE(t["uid"].toInt());
    if (t["uid"].toInt() == 1005) {
      EXPECT_EQ(t["road"].toString(), "cpu fall-back");
      EXPECT_EQ(t["fallbacks"].toInt(), 1);
      EXPECT_GE(t["map_failures"].toInt(), 1);
    } else {
      EXPECT_EQ(t["road"].toString().toStdString(), c.roadName);
      EXPECT_EQ(t["map_failures"].toInt(), 0);
    }
  }
  EXPECT_EQ(s["live_com_objects_at_exit"].toInt(), 0);
}

const FallBackCase kFallBackCases[] = {
    {"Stream", {"--render-type", "2", "--hw", "d3d11", "--gles-render-mode"}, "stream"},
    {"Wgl", {"--hw", "d3d11"}, "wgl"},
};
INSTANTIATE_TEST_SUITE_P(Roads, VideoWallFallBack, ::testing::ValuesIn(kFallBackCases),
                         [](const ::testing::TestParamInfo<FallBackCase>& p) { return std::string(p.param.name); });

// Real sources shown as they are. Each clip's first frames, in every mode, against FFmpeg's own
// picture of the same clip: within 3/255 per channel at the centres of the flat quadrants. The RGB
// and grey sources (a PNG still, ffv1 in gbrp and gray) reach the engine converted to yuv420p, so
// they also check that the converted frame is described as what the conversion made, not as the
// full range of the source.
struct ColourClip {
  const char* file;
  int width, height;
  QStringList encode;
  int frames = 5;
};
const ColourClip kColourClips[] = {
    {"bt709.mkv", 1280, 720,
     {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
      "bt709", "-color_range", "tv"}},
    {"bt601.mkv", 640, 480,
     {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
      "-color_trc", "smpte170m", "-color_range", "tv"}},
    {"full.avi", 640, 480, {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}},
    {"gbrp.mkv", 640, 480, {"-c:v", "ffv1", "-pix_fmt", "gbrp"}},
    {"gray.mkv", 640, 480, {"-c:v", "ffv1", "-pix_fmt", "gray"}},
    {"still.png", 640, 480, {"-c:v", "png", "-pix_fmt", "rgb24"}, 1},
};

class VideoWallSources : public ::testing::TestWithParam<const char*> {};

TEST_P(VideoWallSources, ColoursMatchFfmpegsOwnPicture) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  for (const ColourClip& c : kColourClips) {
    SCOPED_TRACE(c.file);
    const QString clip = dir.filePath(c.file);
    ASSERT_TRUE(ovktest::makeQuadrantClip(clip, c.width, c.height, c.encode, c.frames));
    const QImage ref = ovktest::ffmpegReference(clip, dir.filePath(QString(c.file) + ".ref.png"));
    ASSERT_FALSE(ref.isNull());
    const QString shot = dir.filePath(QString(c.file) + ".png");
    const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--overlay", "off", "--participants", "0", "--input", clip, "--size",
                                                                  "640x360", "--fill", "stretch", "--frames", "3",
                                                                  "--screenshot", shot});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QImage img = QImage(shot).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(img.size(), QSize(640, 360));
    for (const QPointF& at : ovktest::quadrantCentres()) {
      EXPECT_LE(ovktest::referenceDistance(img, gridCell(img.size(), 1, 1, 0), ref, at), 3)
          << "at " << at.x() << "," << at.y();
    }
  }
}

// Writes a quarter turn clockwise into the display matrix of an MP4 file's (only) track header, as
// a phone records it (this FFmpeg's command has no option for it).
bool setTrackTurnedClockwise(const QString& path) {
  QByteArray bytes = readFile(path);
  const int at = bytes.indexOf("tkhd");
  if (at < 0 || bytes.at(at + 4) != 0) return false;  // version 0 header
  // type, version+flags, created, modified, track, reserved, duration, 8 reserved, layer, group,
  // volume, reserved: the matrix follows (a b u c d v x y w; 16.16 except u, v, w in 2.30).
  const int matrix = at + 4 + 40;
  const int32_t turned[9] = {0, -0x10000, 0, 0x10000, 0, 0, 0, 0, 0x40000000};
  if (matrix + 36 > bytes.size()) return false;
  for (int i = 0; i < 9; ++i) {
    const uint32_t v = static_cast<uint32_t>(turned[i]);
    for (int b = 0; b < 4; ++b) bytes[matrix + 4 * i + b] = static_cast<char>((v >> (24 - 8 * b)) & 0xff);
  }
  return writeFile(path, bytes);
}

// A phone clip whose display matrix turns it a quarter: upright on the wall, as FFmpeg shows it.
TEST_P(VideoWallSources, DisplayMatrixTurnsThePictureUpright) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  const QString clip = dir.filePath("phone.mp4");
  ASSERT_TRUE(ovktest::makeQuadrantClip(clip, 320, 240, {"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"}));
  ASSERT_TRUE(setTrackTurnedClockwise(clip));
  const QImage ref = ovktest::ffmpegReference(clip, dir.filePath("ref.png"));
  ASSERT_EQ(ref.size(), QSize(240, 320));  // FFmpeg turns it upright
  const QString shot = dir.filePath("shot.png");
  const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--overlay", "off", "--participants", "0", "--input", clip, "--size",
                                                                "244x324", "--fill", "stretch", "--frames", "3",
                                                                "--screenshot", shot});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img = QImage(shot).convertToFormat(QImage::Format_RGB32);
  for (const QPointF& at : ovktest::quadrantCentres()) {
    EXPECT_LE(ovktest::referenceDistance(img, gridCell(img.size(), 1, 1, 0), ref, at), 12)
        << "at " << at.x() << "," << at.y();
  }
}

// A 720x576 clip with 16:11 pixels is a wide picture: fitted into a 4:3 tile it has bars above and
// below (at 1.25:1, its storage shape, it would have them left and right).
TEST_P(VideoWallSources, SampleAspectShapesTheFittedPicture) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  const QString clip = dir.filePath("pal.mkv");
  ASSERT_TRUE(ovktest::makeQuadrantClip(clip, 720, 576, {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}, 5,
                                        {"setsar=16/11"}));
  const QString shot = dir.filePath("shot.png");
  const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--overlay", "off", "--participants", "0", "--input", clip, "--size",
                                                                "804x604", "--fill", "fit", "--frames", "3",
                                                                "--screenshot", shot});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img = QImage(shot).convertToFormat(QImage::Format_RGB32);
  const QRectF tile = gridCell(img.size(), 1, 1, 0);  // 800 x 600
  const QRectF pic = fitted(tile, 720.0 * 16 / 11 / 576);  // 800 x 440, bars of 80
  auto dark = [&](QPointF p) { return colourDistance(img.pixel(p.toPoint()), {0, 0, 0}) <= 8; };
  EXPECT_TRUE(dark(QPointF(tile.center().x(), tile.top() + 40))) << "bar above";
  EXPECT_TRUE(dark(QPointF(tile.center().x(), tile.bottom() - 40))) << "bar below";
  EXPECT_FALSE(dark(QPointF(tile.left() + 10, tile.center().y() - 60))) << "picture reaches the left edge";
  EXPECT_FALSE(dark(QPointF(pic.left() + 4, pic.top() + 6))) << "picture's top-left corner";
  EXPECT_FALSE(dark(QPointF(pic.right() - 4, pic.bottom() - 6))) << "picture's bottom-right corner";
}

// A stream that changes picture size mid-way keeps playing: the new size is drawn.
TEST_P(VideoWallSources, FollowsASizeChangeMidStream) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  const QString first = dir.filePath("a.h264"), second = dir.filePath("b.h264");
  const QStringList h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264"};
  ASSERT_TRUE(ovktest::runFfmpeg(QStringList{"-f", "lavfi", "-i", "color=c=0xc83264:size=320x240:rate=25",
                                             "-frames:v", "5"} + h264 + QStringList{first}));
  ASSERT_TRUE(ovktest::runFfmpeg(QStringList{"-f", "lavfi", "-i", "color=c=0x2050d0:size=160x120:rate=25",
                                             "-frames:v", "200"} + h264 + QStringList{second}));
  const QString clip = dir.filePath("both.h264");
  {
    QFile out(clip);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(readFile(first));
    out.write(readFile(second));
  }
  const QString shot = dir.filePath("shot.png"), stats = dir.filePath("stats.json");
  const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--overlay", "off", "--participants", "0", "--input", clip, "--size",
                                                                "320x240", "--fill", "stretch", "--frames", "40",
                                                                "--screenshot", shot, "--stats", stats});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const QImage img(shot);
  EXPECT_TRUE(pixelNear(img, QPointF(160, 120), {0x20, 0x50, 0xd0}, "the second size's colour"));
  // The screenshot shows the second size's picture, so it was drawn; how many of the 40 get drawn
  // depends on the machine (under a sanitizer a tenth of them or fewer).
  const QJsonObject tile = tileOf(readJson(stats), 2001);
  EXPECT_GE(tile["received"].toInt(), 30);
  EXPECT_GT(tile["drawn"].toInt(), 0);
}

// Frames handed over in the decoder's own padded memory (a 100-pixel-wide clip decodes with rows
// wider than 100) show the same picture as tight ones converted from another format.
TEST_P(VideoWallSources, PaddedRowsShowTheSamePictureAsTightOnes) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  QTemporaryDir dir;
  const QString padded = dir.filePath("padded.mkv"), tight = dir.filePath("tight.mkv");
  ASSERT_TRUE(ovktest::makeQuadrantClip(padded, 100, 60, {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}));
  // yuv444p is converted into the wall's own tight frames.
  ASSERT_TRUE(ovktest::makeQuadrantClip(tight, 100, 60, {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}));
  QImage shots[2];
  const QString clips[2] = {padded, tight};
  for (int i = 0; i < 2; ++i) {
    const QString shot = dir.filePath(QString("shot%1.png").arg(i));
    const RunResult r = runWall(modeArgs(GetParam()) + QStringList{"--overlay", "off", "--participants", "0", "--input", clips[i],
                                                                  "--size", "204x124", "--fill", "stretch", "--frames",
                                                                  "3", "--screenshot", shot});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    shots[i] = QImage(shot).convertToFormat(QImage::Format_RGB32);
  }
  const QRectF tile = gridCell(shots[0].size(), 1, 1, 0);
  for (const QPointF& at : ovktest::quadrantCentres()) {
    EXPECT_LE(ovktest::referenceDistance(shots[0], tile, shots[1].copy(tile.toRect()), at), 6)
        << "at " << at.x() << "," << at.y();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoWallSources, ::testing::Values(VIDEOWALL_MODES),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

}  // namespace
