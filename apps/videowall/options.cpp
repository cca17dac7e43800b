#include "options.h"

#include "wallhost.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kMaxParticipants = 64;

struct ModeName {
  DisplayMode mode;
  const char* name;
};
constexpr ModeName kModes[] = {{DisplayMode::Painter, "painter"},
                               {DisplayMode::Widgets, "widgets"},
                               {DisplayMode::QmlQtav, "qml"},
                               {DisplayMode::QmlNative, "native"}};

// The library's widget target when it is built, else the painter.
#ifdef VW_HAVE_WIDGETS
constexpr const char* kDefaultMode = "widgets";
#else
constexpr const char* kDefaultMode = "painter";
#endif

bool fail(const QString& message, int* exitCode) {
  std::fprintf(stderr, "videowall: %s\n", qPrintable(message));
  std::fprintf(stderr, "videowall: try --help\n");
  *exitCode = 2;
  return false;
}

bool parseInt(const QString& text, int lo, int hi, int* out) {
  bool ok = false;
  const int v = text.toInt(&ok, 10);
  if (!ok || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseSeconds(const QString& text, double* out) {
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v) || v <= 0 || v > 24 * 3600) return false;
  *out = v;
  return true;
}

}  // namespace

DisplayMode defaultDisplayMode() {
  for (const auto& m : kModes) {
    if (QLatin1String(m.name) == QLatin1String(kDefaultMode)) return m.mode;
  }
  return DisplayMode::Painter;
}

const char* displayModeName(DisplayMode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

std::optional<Options> parseOptions(const QStringList& arguments, int* exitCode) {
  *exitCode = 0;
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Video wall: a grid of call participants shown through OrkaVideoKits.\n"
      "Participants come from a built-in synthetic engine (each stream its own size, pixel format,\n"
      "frame rate, orientation and mirroring, with its uid drawn in the picture; one is a shared\n"
      "screen) and from video files given with --input. Synthetic participants have the uids\n"
      "1001, 1002, ... in order; files 2001, 2002, ...\n\n"
      "Keys: Tab/click select a tile, Enter enlarge it as active speaker, P pause/resume it,\n"
      "Del remove it, A add the last removed one back, F cycle the fill mode, +/- change the\n"
      "frame-rate cap, O toggle the overlay, Q/Esc end the run (screenshot and stats are written\n"
      "as at the end of --seconds).\n\n"
      "The overlay's fps and the stats count frames drawn on screen; frames produced while a tile\n"
      "was off the wall are not counted as dropped. --fps-cap paces the painter and the QML modes\n"
      "(the widgets repaint as frames arrive).\n\n"
      "Exit status: 0 a clean run, 1 a tile without frames, 2 bad input, 3 the run failed (or left\n"
      "objects alive), 4 the simulated platform refused calls (listed on stderr and in --stats).\n"
      "OVK_SIM_PROFILE picks the simulated driver: desktop (default), interop1-only, hybrid-gpu,\n"
      "no-nv12-sharing.");
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
  const QCommandLineOption mode(
      "mode",
      "How the wall is shown: painter (Qt painting, needs nothing of the library's targets), "
      "widgets (TxVideoRenderWidget), qml (QmlOpenglItem bound to the QtAV layer's QML renderer), "
      "native (QML VideoRenderItem fed through the frame-token table). Default: native with render "
      "types 2 and 3, else " + QString(kDefaultMode) + ". native needs render type 2 or 3 (only "
      "they register the native item); render type 3 turns the OpenGL modes widgets and qml off. "
      "Modes not built into this program are refused.",
      "MODE", kDefaultMode);
  const QCommandLineOption renderType(
      "render-type",
      "How the library renders, as render.ini's general/rendertype: 2 (OpenGL ES, as ANGLE on "
      "Windows; the native item is registered), 3 (Qt Quick on Direct3D 11; this platform has none, "
      "so the wall settles on 2 and says so), 4 (OpenGL; QtAV targets only). Without it, render.ini "
      "in the directory the wall is started from decides (4 when it has none; the library writes "
      "the settings it used back there); with it, that render.ini is neither read nor changed.",
      "TYPE");
  const QCommandLineOption participants(
      "participants", "Synthetic participants, 0..64 (default 9). At least one tile is needed, "
      "so 0 only works together with --input.", "N", "9");
  const QCommandLineOption threads("engine-threads",
                                   "Delivery threads of the synthetic engine, 1..16 (default 3).", "N",
                                   "3");
  const QCommandLineOption input("input",
                                 "A video file played in a loop as one more participant with its own "
                                 "uid (repeatable).",
                                 "FILE");
  const QCommandLineOption size("size", "Window size, WIDTHxHEIGHT (default 1280x720).", "WxH",
                                "1280x720");
  const QCommandLineOption frames("frames",
                                  "Quit once every tile has shown N frames since the wall last "
                                  "changed (start or the last --at control; limited by --timeout).",
                                  "N");
  const QCommandLineOption seconds("seconds", "Quit after S seconds (default: run until closed).",
                                   "S");
  const QCommandLineOption timeout("timeout",
                                   "With --frames: give up after S seconds (default 30).", "S", "30");
  const QCommandLineOption screenshot("screenshot",
                                      "Write the whole window to FILE.png after the last frame.",
                                      "FILE");
  const QCommandLineOption stats("stats",
                                 "Write per-tile frame counts, dispatcher ticks, CPU time and peak "
                                 "memory to FILE.json at exit.",
                                 "FILE");
  const QCommandLineOption fill("fill", "Fill mode: stretch, fit or crop (default fit).", "MODE",
                                "fit");
  const QCommandLineOption fps("fps-cap", "Repaint frame-rate cap, 2..30 (default 30).", "FPS",
                               "30");
  const QCommandLineOption overlay("overlay", "Per-tile figures on top of the video: on or off.",
                                   "on|off", "on");
  const QCommandLineOption speaker("speaker", "Enlarge the tile of this uid as active speaker.",
                                   "UID");
  const QCommandLineOption paused("paused",
                                  "Start this participant paused: on the wall, camera off "
                                  "(repeatable; P or --at resumes it).",
                                  "UID");
  const QCommandLineOption interval("dispatch-interval",
                                    "Dispatcher tick interval in ms, 33..1000 (default 33).", "MS",
                                    "33");
  const QCommandLineOption gles("gles",
                                "Draw with OpenGL ES contexts instead of desktop OpenGL (as on "
                                "machines whose driver offers only ES). Render type 2 always "
                                "draws with ES; a .gl.nogles file (desktop OpenGL forced) "
                                "refuses it.");
  const QCommandLineOption hw(
      "hw",
      "Decode the synthetic participants on simulated GPUs and hand them over as hardware frames: "
      "d3d11 (NV12 texture arrays), d3d9 (NV12 surfaces) or mixed (alternating). Their pictures "
      "reach the screen through the interop road the start-up selected: on OpenGL ES pbuffer "
      "(stream with --gles-render-mode) and d3d9-egl, on desktop OpenGL wgl and d3d9-wgl; the "
      "native item takes them read back to CPU planes. A tile whose maps fail goes over to the CPU "
      "fall-back; the overlay and --stats name every tile's road.",
      "KIND");
  const QCommandLineOption glesRenderMode(
      "gles-render-mode",
      "With --hw on OpenGL ES: Direct3D 11 frames travel through an EGL stream instead of a pbuffer.");
  const QCommandLineOption at(
      "at",
      "Run a control at a time after start (repeatable): SECONDS:ACTION[:ARG], ACTION one of "
      "pause, resume, remove, add (ARG a uid), speaker (ARG a uid or 0), fill (ARG stretch, fit, "
      "crop), fps (ARG the cap 2..30), key (ARG q, esc, tab, enter, p, del, a, f, plus, minus or o: "
      "as if that key were pressed), fail-map (ARG the uid of a hardware participant: every map of its "
      "interop fails from then on). Each is checked before the wall starts.",
      "SPEC");
  parser.addOptions({help, mode, renderType, participants, threads, input, size, frames, seconds, timeout,
                     screenshot, stats, fill, fps, overlay, speaker, paused, interval, gles, hw,
                     glesRenderMode, at});

  if (!parser.parse(arguments)) {
    fail(parser.errorText(), exitCode);
    return std::nullopt;
  }
  if (parser.isSet(help)) {
    // The help text's usage line comes from the application object, which does not exist yet
    // (the library's start-up runs before it).
    int argc = 1;
    char name[] = "videowall";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::printf("%s", qPrintable(parser.helpText()));
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    fail(QString("unexpected argument '%1'").arg(parser.positionalArguments().first()), exitCode);
    return std::nullopt;
  }

  Options o;
  bool known = false;
  for (const auto& m : kModes) {
    if (parser.value(mode) == QLatin1String(m.name)) {
      o.mode = m.mode;
      known = true;
    }
  }
  if (!known) {
    fail(QString("--mode must be painter, widgets, qml or native, not '%1'").arg(parser.value(mode)),
         exitCode);
    return std::nullopt;
  }
  o.modeGiven = parser.isSet(mode);
  if (parser.isSet(renderType) && !parseInt(parser.value(renderType), 2, 4, &o.renderType)) {
    fail(QString("--render-type must be 2, 3 or 4, not '%1'").arg(parser.value(renderType)), exitCode);
    return std::nullopt;
  }
  if (!parseInt(parser.value(participants), 0, kMaxParticipants, &o.participants)) {
    fail(QString("--participants must be a whole number 0..%1, not '%2'")
             .arg(kMaxParticipants)
             .arg(parser.value(participants)),
         exitCode);
    return std::nullopt;
  }
  if (!parseInt(parser.value(threads), 1, 16, &o.engineThreads)) {
    fail(QString("--engine-threads must be 1..16, not '%1'").arg(parser.value(threads)), exitCode);
    return std::nullopt;
  }
  o.inputs = parser.values(input);
  for (const QString& file : o.inputs) {
    const QFileInfo fi(file);
    if (!fi.exists() || !fi.isFile() || !fi.isReadable()) {
      fail(QString("--input '%1': no such readable file").arg(file), exitCode);
      return std::nullopt;
    }
  }
  if (o.participants + o.inputs.size() == 0) {
    fail("nothing to show: --participants 0 and no --input gives an empty grid", exitCode);
    return std::nullopt;
  }
  if (o.participants + o.inputs.size() > kMaxParticipants) {
    fail(QString("at most %1 tiles (participants plus inputs)").arg(kMaxParticipants), exitCode);
    return std::nullopt;
  }
  const auto sz = QRegularExpression("^(\\d{1,5})x(\\d{1,5})$").match(parser.value(size));
  const int w = sz.hasMatch() ? sz.captured(1).toInt() : 0;
  const int h = sz.hasMatch() ? sz.captured(2).toInt() : 0;
  if (w < 64 || h < 64 || w > 7680 || h > 4320) {
    fail(QString("--size must be WIDTHxHEIGHT between 64x64 and 7680x4320, not '%1'")
             .arg(parser.value(size)),
         exitCode);
    return std::nullopt;
  }
  o.windowSize = QSize(w, h);
  if (parser.isSet(frames) && !parseInt(parser.value(frames), 1, 1000000, &o.frames)) {
    fail(QString("--frames must be a whole number 1..1000000, not '%1'").arg(parser.value(frames)),
         exitCode);
    return std::nullopt;
  }
  if (parser.isSet(seconds) && !parseSeconds(parser.value(seconds), &o.seconds)) {
    fail(QString("--seconds must be a positive number, not '%1'").arg(parser.value(seconds)),
         exitCode);
    return std::nullopt;
  }
  if (!parseSeconds(parser.value(timeout), &o.timeoutSeconds)) {
    fail(QString("--timeout must be a positive number, not '%1'").arg(parser.value(timeout)),
         exitCode);
    return std::nullopt;
  }
  o.screenshot = parser.value(screenshot);
  if (parser.isSet(screenshot) && !o.screenshot.endsWith(".png", Qt::CaseInsensitive)) {
    fail(QString("--screenshot must name a .png file, not '%1'").arg(o.screenshot), exitCode);
    return std::nullopt;
  }
  if (parser.isSet(screenshot) && o.frames == 0 && o.seconds == 0) {
    fail("--screenshot needs --frames or --seconds (it is taken after the last frame)", exitCode);
    return std::nullopt;
  }
  o.stats = parser.value(stats);
  if (parser.isSet(stats) && o.stats.isEmpty()) {
    fail("--stats needs a file name", exitCode);
    return std::nullopt;
  }
  const QString f = parser.value(fill);
  if (f == "stretch") {
    o.fillMode = 0;
  } else if (f == "fit") {
    o.fillMode = 1;
  } else if (f == "crop") {
    o.fillMode = 2;
  } else {
    fail(QString("--fill must be stretch, fit or crop, not '%1'").arg(f), exitCode);
    return std::nullopt;
  }
  if (!parseInt(parser.value(fps), 2, 30, &o.fpsCap)) {
    fail(QString("--fps-cap must be 2..30, not '%1'").arg(parser.value(fps)), exitCode);
    return std::nullopt;
  }
  if (parser.value(overlay) == "on") {
    o.overlay = true;
  } else if (parser.value(overlay) == "off") {
    o.overlay = false;
  } else {
    fail(QString("--overlay must be on or off, not '%1'").arg(parser.value(overlay)), exitCode);
    return std::nullopt;
  }
  if (parser.isSet(speaker)) {
    bool ok = false;
    o.speakerUid = parser.value(speaker).toLongLong(&ok, 10);
    if (!ok || o.speakerUid == 0) {
      fail(QString("--speaker must be a non-zero uid, not '%1'").arg(parser.value(speaker)),
           exitCode);
      return std::nullopt;
    }
  }
  for (const QString& text : parser.values(paused)) {
    bool ok = false;
    const long long uid = text.toLongLong(&ok, 10);
    if (!ok || uid == 0) {
      fail(QString("--paused must be a non-zero uid, not '%1'").arg(text), exitCode);
      return std::nullopt;
    }
    o.pausedUids.push_back(uid);
  }
  if (!parseInt(parser.value(interval), 33, 1000, &o.dispatchIntervalMs)) {
    fail(QString("--dispatch-interval must be 33..1000, not '%1'").arg(parser.value(interval)),
         exitCode);
    return std::nullopt;
  }
  o.gles = parser.isSet(gles);
  if (parser.isSet(hw)) {
    const QString kind = parser.value(hw);
    o.hw = kind == "d3d11"   ? HwDecoding::D3D11
           : kind == "d3d9"  ? HwDecoding::D3D9
           : kind == "mixed" ? HwDecoding::Mixed
                             : HwDecoding::None;
    if (o.hw == HwDecoding::None) {
      fail(QString("--hw must be d3d11, d3d9 or mixed, not '%1'").arg(kind), exitCode);
      return std::nullopt;
    }
  }
  o.glesRenderMode = parser.isSet(glesRenderMode);
  if (o.glesRenderMode && o.hw == HwDecoding::None) {
    fail("--gles-render-mode needs --hw", exitCode);
    return std::nullopt;
  }
  static const QStringList kActions = {"pause", "resume", "remove", "add", "speaker", "fill", "fps", "key",
                                       "fail-map"};
  for (const QString& spec : parser.values(at)) {
    const QStringList parts = spec.split(':');
    ScheduledAction a;
    if (parts.size() < 2 || parts.size() > 3 || !parseSeconds(parts[0], &a.atSeconds) ||
        !kActions.contains(parts[1])) {
      fail(QString("--at must be SECONDS:ACTION[:ARG] with ACTION one of %1, not '%2'")
               .arg(kActions.join(", "), spec),
           exitCode);
      return std::nullopt;
    }
    a.action = parts[1];
    a.argument = parts.size() == 3 ? parts[2] : QString();
    if (a.argument.isEmpty()) {
      fail(QString("--at '%1': %2 needs an argument").arg(spec, a.action), exitCode);
      return std::nullopt;
    }
    bool ok = false;
    const long long uid = a.argument.toLongLong(&ok, 10);
    int fpsValue = 0;
    QString wrong;
    if (a.action == "key") {
      if (!keyByName(a.argument)) wrong = "one of q, esc, tab, enter, p, del, a, f, plus, minus, o";
    } else if (a.action == "fill") {
      if (a.argument != "stretch" && a.argument != "fit" && a.argument != "crop") wrong = "stretch, fit or crop";
    } else if (a.action == "fps") {
      if (!parseInt(a.argument, 2, 30, &fpsValue)) wrong = "a cap of 2..30";
    } else if (a.action == "speaker") {
      if (!ok) wrong = "a uid, or 0 for none";
    } else if (!ok || uid == 0) {
      wrong = "a non-zero uid";
    }
    if (!wrong.isEmpty()) {
      fail(QString("--at '%1': %2 takes %3, not '%4'").arg(spec, a.action, wrong, a.argument), exitCode);
      return std::nullopt;
    }
    o.actions.push_back(a);
  }
  return o;
}
