/*
 * Turns the wall's command line into a checked Options value, or into one refusal message and an
 * exit status. parseOptions registers the members of Flags with Qt's parser, lets it split the
 * arguments, and then runs the read steps in a fixed order over one shared Options. The order
 * matters because later steps test their flags against fields that earlier ones filled. Defaults
 * are stored as text in the flags, so they pass through the same checks as typed values. A failing
 * step leaves its message in the error string, which parseOptions hands to fail for printing. One
 * table of mode names serves the parsing, the default mode and the reverse look-up.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>
#include <cstdio>

#include "wallhost.h"

namespace {

// Bounds --participants by itself and also the sum of participants and --input files, since each
// file takes a tile too.
constexpr int kMaxParticipants = 64;

// Pairs a display mode with the word that stands for it after --mode.
struct ModeName {
  DisplayMode mode;
  const char* name;
};
// Searched by name in readDisplay and defaultDisplayMode, and by mode in displayModeName.
// kDefaultMode has to be one of these names: otherwise readDisplay would refuse every command line
// that has no --mode.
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

// Sets the exit status to 2, the one non-zero status given in this code. The returned false is not
// used by parseOptions, which returns its empty optional itself.
bool fail(const QString& message, int* exitCode) {
  // The message goes in as an argument and not as the format, so percent signs in text the user
  // typed are printed as they are.
  std::fprintf(stderr, "videowall: %s\n", qPrintable(message));
  std::fprintf(stderr, "videowall: try --help\n");
  *exitCode = 2;
  return false;
}

// Reads a whole number within lo..hi, both ends included. Empty text, trailing characters as in
// "9x" and values too large for an int all fail, and *out then keeps its old value.
bool parseInt(const QString& text, int lo, int hi, int* out) {
  bool ok = false;
  // Base 10 is fixed, so "010" is ten and a "0x" prefix is refused.
  const int v = text.toInt(&ok, 10);
  if (!ok || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Reads a time in seconds, fractions allowed, above 0 and up to 86400 (24 * 3600, one day). Zero
// has to fail because Options uses 0 for "not set" in its seconds field. On failure *out is left
// alone.
bool parseSeconds(const QString& text, double* out) {
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v) || v <= 0 || v > 24 * 3600) return false;
  *out = v;
  return true;
}

// The uid numbering told here is also built into the fail-map check in readActions, which counts
// from 1001; the two have to change together.
constexpr const char* kDescription =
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
    "no-nv12-sharing.";

// The help text's usage line comes from the application object, which does not exist yet (the
// library's start-up runs before it): a short-lived one is made for it.
void printHelp(const QCommandLineParser& parser) {
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // locals declared before it and outlive it. The name is a writable array because argv takes
  // char*, not const char*.
  int argc = 1;
  char name[] = "videowall";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::printf("%s", qPrintable(parser.helpText()));
}

// Every flag of the command line, in the order --help lists them. A new flag is a member here, a
// name in all(), and a check in the step that reads it.
struct Flags {
  QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
  // With a default value set, value() returns that default when the flag is absent, while isSet()
  // is true only for a flag that was really typed. The read steps depend on this difference.
  QCommandLineOption mode{
      "mode",
      QString("How the wall is shown: painter (Qt painting, needs nothing of the library's targets), "
              "widgets (TxVideoRenderWidget), qml (QmlOpenglItem bound to the QtAV layer's QML renderer), "
              "native (QML VideoRenderItem fed through the frame-token table). Default: native with render "
              "types 2 and 3, else %1. native needs render type 2 or 3 (only they register the native "
              "item); render type 3 turns the OpenGL modes widgets and qml off. Modes not built into this "
              "program are refused.")
          .arg(kDefaultMode),
      "MODE", kDefaultMode};
  QCommandLineOption renderType{
      "render-type",
      "How the library renders, as render.ini's general/rendertype: 2 (OpenGL ES, as ANGLE on "
      "Windows; the native item is registered), 3 (Qt Quick on Direct3D 11; this platform has none, "
      "so the wall settles on 2 and says so), 4 (OpenGL; QtAV targets only). Without it, render.ini "
      "in the directory the wall is started from decides (4 when it has none; the library writes "
      "the settings it used back there); with it, that render.ini is neither read nor changed.",
      "TYPE"};
  // The ranges in these help texts are written by hand, apart from the checks: the 64 here repeats
  // kMaxParticipants, and the default "9" repeats the one in Options.
  QCommandLineOption participants{"participants",
                                  "Synthetic participants, 0..64 (default 9). At least one tile is needed, "
                                  "so 0 only works together with --input.",
                                  "N", "9"};
  QCommandLineOption threads{"engine-threads", "Delivery threads of the synthetic engine, 1..16 (default 3).",
                             "N", "3"};
  QCommandLineOption input{"input",
                           "A video file played in a loop as one more participant with its own "
                           "uid (repeatable).",
                           "FILE"};
  QCommandLineOption size{"size", "Window size, WIDTHxHEIGHT (default 1280x720).", "WxH", "1280x720"};
  // Has no default, so its value is empty text when the flag is absent, which parseInt would
  // refuse. That is why readRun asks isSet first; --seconds works the same way.
  QCommandLineOption frames{"frames",
                            "Quit once every tile has shown N frames since the wall last "
                            "changed (start or the last --at control; limited by --timeout).",
                            "N"};
  QCommandLineOption seconds{"seconds", "Quit after S seconds (default: run until closed).", "S"};
  // Has a default, so readRun parses it on each run, and a bad --timeout is refused even without
  // --frames.
  QCommandLineOption timeout{"timeout", "With --frames: give up after S seconds (default 30).", "S", "30"};
  QCommandLineOption screenshot{"screenshot", "Write the whole window to FILE.png after the last frame.",
                                "FILE"};
  QCommandLineOption stats{"stats",
                           "Write per-tile frame counts, dispatcher ticks, CPU time and peak "
                           "memory to FILE.json at exit.",
                           "FILE"};
  QCommandLineOption fill{"fill", "Fill mode: stretch, fit or crop (default fit).", "MODE", "fit"};
  QCommandLineOption fps{"fps-cap", "Repaint frame-rate cap, 2..30 (default 30).", "FPS", "30"};
  QCommandLineOption overlay{"overlay", "Per-tile figures on top of the video: on or off.", "on|off", "on"};
  QCommandLineOption speaker{"speaker", "Enlarge the tile of this uid as active speaker.", "UID"};
  QCommandLineOption paused{"paused",
                            "Start this participant paused: on the wall, camera off "
                            "(repeatable; P or --at resumes it).",
                            "UID"};
  QCommandLineOption interval{"dispatch-interval", "Dispatcher tick interval in ms, 33..1000 (default 33).",
                              "MS", "33"};
  QCommandLineOption gles{"gles",
                          "Draw with OpenGL ES contexts instead of desktop OpenGL (as on "
                          "machines whose driver offers only ES). Render type 2 always "
                          "draws with ES; a .gl.nogles file (desktop OpenGL forced) "
                          "refuses it."};
  QCommandLineOption hw{
      "hw",
      "Decode the synthetic participants on simulated GPUs and hand them over as hardware frames: "
      "d3d11 (NV12 texture arrays), d3d9 (NV12 surfaces) or mixed (alternating). Their pictures "
      "reach the screen through the interop road the start-up selected: on OpenGL ES pbuffer "
      "(stream with --gles-render-mode) and d3d9-egl, on desktop OpenGL wgl and d3d9-wgl; the "
      "native item takes them read back to CPU planes. A tile whose maps fail goes over to the CPU "
      "fall-back; the overlay and --stats name every tile's road. Not with --mode painter.",
      "KIND"};
  QCommandLineOption glesRenderMode{
      "gles-render-mode",
      "With --hw on OpenGL ES: Direct3D 11 frames travel through an EGL stream instead of a pbuffer."};
  QCommandLineOption at{
      "at",
      "Run a control at a time after start (repeatable): SECONDS:ACTION[:ARG], ACTION one of "
      "pause, resume, remove, add (ARG a uid), speaker (ARG a uid or 0), fill (ARG stretch, fit, "
      "crop), fps (ARG the cap 2..30), key (ARG q, esc, tab, enter, p, del, a, f, plus, minus or o: "
      "as if that key were pressed), fail-map (ARG the uid of a hardware participant: every map of its "
      "interop fails from then on; needs --hw). Each is checked before the wall starts, and must fall "
      "before the end of the run (--seconds, or with --frames --timeout).",
      "SPEC"};

  // The parser knows only the options in this list: a flag declared above but left out here would
  // be rejected as unknown when typed.
  QList<QCommandLineOption> all() const {
    return {help,    mode,     renderType, participants, threads,        input, size,    frames,
            seconds, timeout,  screenshot, stats,        fill,           fps,   overlay, speaker,
            paused,  interval, gles,       hw,           glesRenderMode, at};
  }
};

// A refused command line: the message for the one line to stderr.
bool refuse(QString* error, const QString& message) {
  *error = message;
  return false;
}

// How the wall is shown and how the library renders.
bool readDisplay(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  // Compares whole names with case, so "Painter" is refused. Without --mode the text looked up is
  // kDefaultMode.
  bool known = false;
  for (const auto& m : kModes) {
    if (parser.value(flag.mode) == QLatin1String(m.name)) {
      o->mode = m.mode;
      known = true;
    }
  }
  if (!known) {
    return refuse(
        error,
        QString("--mode must be painter, widgets, qml or native, not '%1'").arg(parser.value(flag.mode)));
  }
  // Keeps apart a typed --mode and the default: "--mode painter" and no flag at all can give the
  // same mode, but only the first sets modeGiven.
  o->modeGiven = parser.isSet(flag.mode);
  // Without the flag renderType stays 0, a value the range 2..4 can never produce, so 0 clearly
  // means "not given".
  if (parser.isSet(flag.renderType) && !parseInt(parser.value(flag.renderType), 2, 4, &o->renderType)) {
    return refuse(error,
                  QString("--render-type must be 2, 3 or 4, not '%1'").arg(parser.value(flag.renderType)));
  }
  return true;
}

// Who is on the wall: synthetic participants, engine threads, files.
bool readParticipants(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  if (!parseInt(parser.value(flag.participants), 0, kMaxParticipants, &o->participants)) {
    return refuse(error, QString("--participants must be a whole number 0..%1, not '%2'")
                             .arg(kMaxParticipants)
                             .arg(parser.value(flag.participants)));
  }
  if (!parseInt(parser.value(flag.threads), 1, 16, &o->engineThreads)) {
    return refuse(error, QString("--engine-threads must be 1..16, not '%1'").arg(parser.value(flag.threads)));
  }
  // Holds the files in the order they were typed; the list is empty when there is no --input.
  o->inputs = parser.values(flag.input);
  for (const QString& file : o->inputs) {
    const QFileInfo fi(file);
    // A directory exists and may be readable, so isFile is tested as well. This looks at the file
    // system at parse time only and does not check that the content is a video.
    if (!fi.exists() || !fi.isFile() || !fi.isReadable()) {
      return refuse(error, QString("--input '%1': no such readable file").arg(file));
    }
  }
  if (o->participants + o->inputs.size() == 0) {
    return refuse(error, "nothing to show: --participants 0 and no --input gives an empty grid");
  }
  // Each count may be within bounds and the sum still too large: 60 participants and 5 files make
  // 65 tiles and are refused.
  if (o->participants + o->inputs.size() > kMaxParticipants) {
    return refuse(error, QString("at most %1 tiles (participants plus inputs)").arg(kMaxParticipants));
  }
  return true;
}

// The window, when the run ends and what it writes.
bool readRun(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  // The anchors refuse extra text around the size, and at most five digits a side keep the numbers
  // (99999 at most) well inside an int. "1280x720" gives the captures 1280 and 720.
  const auto sz = QRegularExpression("^(\\d{1,5})x(\\d{1,5})$").match(parser.value(flag.size));
  const int w = sz.hasMatch() ? sz.captured(1).toInt() : 0;
  const int h = sz.hasMatch() ? sz.captured(2).toInt() : 0;
  // A text that did not match arrives here as 0 by 0 and fails the lower limit, so one message
  // covers both bad form and bad range.
  if (w < 64 || h < 64 || w > 7680 || h > 4320) {
    return refuse(error, QString("--size must be WIDTHxHEIGHT between 64x64 and 7680x4320, not '%1'")
                             .arg(parser.value(flag.size)));
  }
  o->windowSize = QSize(w, h);
  if (parser.isSet(flag.frames) && !parseInt(parser.value(flag.frames), 1, 1000000, &o->frames)) {
    return refuse(
        error,
        QString("--frames must be a whole number 1..1000000, not '%1'").arg(parser.value(flag.frames)));
  }
  if (parser.isSet(flag.seconds) && !parseSeconds(parser.value(flag.seconds), &o->seconds)) {
    return refuse(error,
                  QString("--seconds must be a positive number, not '%1'").arg(parser.value(flag.seconds)));
  }
  if (!parseSeconds(parser.value(flag.timeout), &o->timeoutSeconds)) {
    return refuse(error,
                  QString("--timeout must be a positive number, not '%1'").arg(parser.value(flag.timeout)));
  }
  o->screenshot = parser.value(flag.screenshot);
  // An empty name does not end in .png, so it is refused here too.
  if (parser.isSet(flag.screenshot) && !o->screenshot.endsWith(".png", Qt::CaseInsensitive)) {
    return refuse(error, QString("--screenshot must name a .png file, not '%1'").arg(o->screenshot));
  }
  // Has to come after --frames and --seconds are read, because 0 in both fields is how a run
  // without an end of its own is recognised.
  if (parser.isSet(flag.screenshot) && o->frames == 0 && o->seconds == 0) {
    return refuse(error, "--screenshot needs --frames or --seconds (it is taken after the last frame)");
  }
  o->stats = parser.value(flag.stats);
  if (parser.isSet(flag.stats) && o->stats.isEmpty()) {
    return refuse(error, "--stats needs a file name");
  }
  return true;
}

// Fill, pacing, overlay, speaker, paused participants, dispatch interval.
bool readLook(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  // The numbers 0, 1 and 2 are the codes described at Options::fillMode; the words are matched
  // exactly.
  const QString f = parser.value(flag.fill);
  if (f == "stretch") {
    o->fillMode = 0;
  } else if (f == "fit") {
    o->fillMode = 1;
  } else if (f == "crop") {
    o->fillMode = 2;
  } else {
    return refuse(error, QString("--fill must be stretch, fit or crop, not '%1'").arg(f));
  }
  if (!parseInt(parser.value(flag.fps), 2, 30, &o->fpsCap)) {
    return refuse(error, QString("--fps-cap must be 2..30, not '%1'").arg(parser.value(flag.fps)));
  }
  if (parser.value(flag.overlay) == "on") {
    o->overlay = true;
  } else if (parser.value(flag.overlay) == "off") {
    o->overlay = false;
  } else {
    return refuse(error, QString("--overlay must be on or off, not '%1'").arg(parser.value(flag.overlay)));
  }
  // Zero is refused because speakerUid uses 0 for "no enlarged tile", which is already the case
  // without the flag. The scripted speaker action does accept 0, to end an enlargement during the
  // run.
  if (parser.isSet(flag.speaker)) {
    bool ok = false;
    o->speakerUid = parser.value(flag.speaker).toLongLong(&ok, 10);
    if (!ok || o->speakerUid == 0) {
      return refuse(error,
                    QString("--speaker must be a non-zero uid, not '%1'").arg(parser.value(flag.speaker)));
    }
  }
  // values() returns one entry for each time the flag was given and none when it is absent. Uids
  // are stored in typed order, and repeated ones are kept.
  for (const QString& text : parser.values(flag.paused)) {
    bool ok = false;
    const long long uid = text.toLongLong(&ok, 10);
    if (!ok || uid == 0) {
      return refuse(error, QString("--paused must be a non-zero uid, not '%1'").arg(text));
    }
    o->pausedUids.push_back(uid);
  }
  if (!parseInt(parser.value(flag.interval), 33, 1000, &o->dispatchIntervalMs)) {
    return refuse(error,
                  QString("--dispatch-interval must be 33..1000, not '%1'").arg(parser.value(flag.interval)));
  }
  return true;
}

// OpenGL ES and hardware participants, and what they need.
bool readHardware(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  o->gles = parser.isSet(flag.gles);
  if (parser.isSet(flag.hw)) {
    const QString kind = parser.value(flag.hw);
    // HwDecoding::None doubles as the mark of an unknown word, so "--hw none" is refused as well;
    // leaving the flag out is the way to ask for no hardware frames.
    o->hw = kind == "d3d11"   ? HwDecoding::D3D11
            : kind == "d3d9"  ? HwDecoding::D3D9
            : kind == "mixed" ? HwDecoding::Mixed
                              : HwDecoding::None;
    if (o->hw == HwDecoding::None) {
      return refuse(error, QString("--hw must be d3d11, d3d9 or mixed, not '%1'").arg(kind));
    }
  }
  o->glesRenderMode = parser.isSet(flag.glesRenderMode);
  // Tests o->hw, so it has to stay below the block that reads --hw.
  if (o->glesRenderMode && o->hw == HwDecoding::None) {
    return refuse(error, "--gles-render-mode needs --hw");
  }
  // Uses the mode set by readDisplay, which therefore has to run before this step.
  if (o->hw != HwDecoding::None && o->mode == DisplayMode::Painter) {
    return refuse(error,
                  "--hw needs a mode that shows hardware frames (widgets, qml or native); the painter shows "
                  "pictures it converts on the CPU only");
  }
  return true;
}

// The scripted controls, each checked against the run it belongs to.
bool readActions(const QCommandLineParser& parser, const Flags& flag, Options* o, QString* error) {
  // When the run ends by itself: after --seconds, else (--frames) at the latest after --timeout.
  const double runEnd = o->seconds > 0 ? o->seconds : o->frames > 0 ? o->timeoutSeconds : 0;
  // The list is also printed in the refusal message. A new action needs its name here and, unless
  // it takes a non-zero uid, a branch of its own in the chain below.
  static const QStringList kActions = {"pause", "resume", "remove", "add",     "speaker",
                                       "fill",  "fps",    "key",    "fail-map"};
  for (const QString& spec : parser.values(flag.at)) {
    // "2.5:remove:1003" splits into time, action and argument. Empty parts are kept, so "2:pause:"
    // has three parts and "2:pause" has two; both end up with an empty argument and are refused
    // further down.
    const QStringList parts = spec.split(':');
    ScheduledAction a;
    // The count is tested first, which makes parts[0] and parts[1] valid to read in the rest of
    // the condition. parseSeconds refuses 0, so no action can be set for the very start.
    if (parts.size() < 2 || parts.size() > 3 || !parseSeconds(parts[0], &a.atSeconds) ||
        !kActions.contains(parts[1])) {
      // Both texts go in through one arg() call, so a "%1" typed inside the spec is not taken for
      // a place marker.
      return refuse(error, QString("--at must be SECONDS:ACTION[:ARG] with ACTION one of %1, not '%2'")
                               .arg(kActions.join(", "), spec));
    }
    a.action = parts[1];
    a.argument = parts.size() == 3 ? parts[2] : QString();
    if (a.argument.isEmpty()) {
      return refuse(error, QString("--at '%1': %2 needs an argument").arg(spec, a.action));
    }
    // The argument is tried as a uid for every action, but the result counts only in the speaker
    // and the last branch. Words such as "crop" simply leave ok false without being refused for
    // it.
    bool ok = false;
    const long long uid = a.argument.toLongLong(&ok, 10);
    // Receives the parsed cap for the range check alone; the action itself keeps its argument as
    // text.
    int fpsValue = 0;
    // Stays empty while the argument fits; otherwise it holds what the action would have accepted,
    // for the message below.
    QString wrong;
    if (a.action == "key") {
      if (!keyByName(a.argument)) wrong = "one of q, esc, tab, enter, p, del, a, f, plus, minus, o";
    } else if (a.action == "fill") {
      if (a.argument != "stretch" && a.argument != "fit" && a.argument != "crop")
        wrong = "stretch, fit or crop";
    } else if (a.action == "fps") {
      if (!parseInt(a.argument, 2, 30, &fpsValue)) wrong = "a cap of 2..30";
    } else if (a.action == "speaker") {
      // Only the number format is tested, so that "speaker:0" can pass; the other uid actions go
      // through the next branch, which refuses 0.
      if (!ok) wrong = "a uid, or 0 for none";
    } else if (!ok || uid == 0) {
      wrong = "a non-zero uid";
    }
    if (!wrong.isEmpty()) {
      return refuse(error,
                    QString("--at '%1': %2 takes %3, not '%4'").arg(spec, a.action, wrong, a.argument));
    }
    // A run with no end of its own has runEnd 0 and skips this check. With --frames and the
    // default timeout of 30, an action at 29.9 is accepted and one at 30 is refused. If --seconds
    // is given too, it sets the limit.
    if (runEnd > 0 && a.atSeconds >= runEnd) {
      return refuse(error, QString("--at '%1': %2 s is not before the end of the run (%3 s, %4)")
                               .arg(spec)
                               .arg(a.atSeconds)
                               .arg(runEnd)
                               .arg(o->seconds > 0 ? "--seconds" : "--timeout of --frames"));
    }
    // Only the synthetic participants of --hw map surfaces: 1001, 1002, ... in order.
    if (a.action == "fail-map" && o->hw == HwDecoding::None) {
      return refuse(
          error,
          QString("--at '%1': fail-map needs --hw (only hardware participants map surfaces)").arg(spec));
    }
    // With 9 participants the accepted uids are 1001..1009. As there are at most 64, the upper end
    // never passes 1064, and the uids of files (from 2001) always fall outside.
    if (a.action == "fail-map" && (uid < 1001 || uid > 1000 + o->participants)) {
      return refuse(error,
                    QString("--at '%1': %2 is not a hardware participant (with --hw they are 1001..%3)")
                        .arg(spec, a.argument)
                        .arg(1000 + o->participants));
    }
    // Actions are stored in command-line order, not sorted by time.
    o->actions.push_back(a);
  }
  return true;
}

}  // namespace

// Finds the mode whose name is kDefaultMode, so the build switch is needed in one place only.
DisplayMode defaultDisplayMode() {
  for (const auto& m : kModes) {
    // The QLatin1String wrappers compare the characters; a plain == on two const char* would
    // compare addresses.
    if (QLatin1String(m.name) == QLatin1String(kDefaultMode)) return m.mode;
  }
  return DisplayMode::Painter;
}

// The returned pointer refers to a string literal, so it stays valid for the whole program and
// must not be freed. A mode that is not in the table gives "?".
const char* displayModeName(DisplayMode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

// The order of the tests decides what the user sees: a syntax error such as an unknown flag wins
// over --help, and --help wins over stray arguments and bad values. "--help --fps-cap 99"
// therefore prints the help and leaves the status at 0.
std::optional<Options> parseOptions(const QStringList& arguments, int* exitCode) {
  *exitCode = 0;
  QCommandLineParser parser;
  parser.setApplicationDescription(kDescription);
  // Makes "-size" mean the same as "--size"; by default Qt would read it as a row of one-letter
  // flags.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const Flags flag;
  parser.addOptions(flag.all());
  // parse() reports errors through its result, unlike process(), which would end the program
  // itself and needs an application object. The first argument is taken as the program name and
  // skipped.
  if (!parser.parse(arguments)) {
    fail(parser.errorText(), exitCode);
    return std::nullopt;
  }
  if (parser.isSet(flag.help)) {
    printHelp(parser);
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    fail(QString("unexpected argument '%1'").arg(parser.positionalArguments().first()), exitCode);
    return std::nullopt;
  }

  // Each step reads its flags into the options and checks them against what the steps before it
  // read; the first refusal ends the parse.
  using Step = bool (*)(const QCommandLineParser&, const Flags&, Options*, QString*);
  // readHardware needs the mode from readDisplay. readActions needs the participant count from
  // readParticipants, the run's end from readRun and the hardware kind from readHardware, so it
  // comes last. A new step goes after those whose fields it reads.
  static constexpr Step kSteps[] = {readDisplay, readParticipants, readRun,
                                    readLook,    readHardware,     readActions};
  Options o;
  QString error;
  for (Step step : kSteps) {
    // A refusing step may leave the options half filled; they are dropped here and never reach the
    // caller.
    if (!step(parser, flag, &o, &error)) {
      fail(error, exitCode);
      return std::nullopt;
    }
  }
  return o;
}
