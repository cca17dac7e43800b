// Video wall: the host program of a multi-party call. It starts the library, lays out a grid of
// participants fed by a synthetic media engine and by video files, shows them in one of the display
// modes, and can run headless to write a screenshot and figures.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSurfaceFormat>
#include <QTimer>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <ostrel/txvideoimagebuffer.h>

#include <winsim.h>
#include <winsim_egl.h>

#include "filestream.h"
#include "gpufigures.h"
#include "hwparticipants.h"
#include "inithwsurface.h"
#include "mediaengine.h"
#include "options.h"
#include "renderermanager.h"
#include "renderstartup.h"
#include "txvideoframedispatcher.h"
#include "walldisplay.h"
#include "wallhost.h"

namespace {

enum ExitCode { kOk = 0, kTileWithoutFrames = 1, kBadInput = 2, kRunFailed = 3, kPlatformViolations = 4 };

// SIGINT and SIGTERM end the run the ordinary way (shut-down, stats, exit status): the handler only
// writes a byte that the GUI thread reads.
int g_signalPipe[2] = {-1, -1};

// write() is one of the few calls allowed inside a signal handler, which is why quitting is left
// to the notifier on the GUI thread. The result is dropped because the handler could do nothing
// about a failure.
void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Needs the application object, so it is called after that is made and before exec(). If the
// socket pair cannot be made, the signals keep their earlier action and nothing else changes. The
// notifier is a child of context and goes away with it.
void quitOnTerminationSignals(QObject* context) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
    // The byte has to be taken out, or the notifier would fire again for as long as it stays
    // readable.
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  // Lets many system calls that a signal interrupts carry on instead of failing with EINTR in code
  // that does not expect it.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// seconds stays 0 until the host's end-of-run callback fills it, and main uses that after exec()
// to tell whether the callback ran.
struct RunFigures {
  double seconds = 0;
  uint64_t ticks = 0;
  double tickRate = 0;
  QString fill;  // as the tiles show it at the end
};

// Adds user and system time, microseconds scaled to seconds: 1 s 500000 us of user time and 0 s
// 250000 us of system time give 1.75.
double cpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Copies taken from the engine and the host before both are destroyed, because the stats are
// written after that. The maps need an entry for each participant: writeStats reads them with
// at(), which throws on a missing uid.
struct EngineFigures {
  std::map<long long, uint64_t> produced;
  std::map<long long, bool> paused;
  std::map<long long, uint64_t> producedOnWall;
};

bool writeStats(const QString& path, const Options& o, const RenderStartup& startup,
                const std::vector<StreamInfo>& streams, const std::vector<long long>& shown,
                const EngineFigures& engine, const FrameCounts& counts, const RunFigures& run, long long liveBuffers,
                const std::map<long long, std::shared_ptr<TileRoad>>& roads, long liveComObjects,
                const std::vector<winsim::Violation>& violations, const GpuFigures& gpu) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::vector<QJsonObject> tileObjects;
  uint64_t producedTotal = 0, receivedTotal = 0, drawnTotal = 0;
  for (const StreamInfo& s : streams) {
    const bool onWall = std::find(shown.begin(), shown.end(), s.uid) != shown.end();
    const auto rec = counts.received.find(s.uid);
    const uint64_t received = rec == counts.received.end() ? 0 : rec->second;
    const uint64_t produced = engine.produced.at(s.uid);
    const uint64_t producedOnWall = engine.producedOnWall.at(s.uid);
    const auto dr = counts.drawn.find(s.uid);
    const uint64_t drawn = dr == counts.drawn.end() ? 0 : dr->second;
    producedTotal += produced;
    receivedTotal += received;
    drawnTotal += drawn;
    QJsonObject t;
    t["uid"] = static_cast<qint64>(s.uid);
    t["name"] = s.name;
    t["source"] = s.file.isEmpty() ? "synthetic" : "file";
    t["width"] = s.width;
    t["height"] = s.height;
    t["format"] = s.format;
    t["share_screen"] = s.shareScreen;
    t["nominal_fps"] = s.fps;
    t["on_wall"] = onWall;
    t["paused"] = engine.paused.at(s.uid);
    t["produced"] = static_cast<qint64>(produced);
    t["produced_on_wall"] = static_cast<qint64>(producedOnWall);
    t["received"] = static_cast<qint64>(received);
    t["drawn"] = static_cast<qint64>(drawn);
    // Produced while the tile was on the wall and never drawn.
    t["dropped"] = static_cast<qint64>(producedOnWall > drawn ? producedOnWall - drawn : 0);
    t["fps"] = run.seconds > 0 ? drawn / run.seconds : 0.0;
    const auto road = roads.find(s.uid);
    t["decoder"] = road == roads.end() ? "cpu" : road->second->decoder;
    t["road"] = road == roads.end() ? "software" : roadName(road->second->road.load());
    t["road_why"] = road == roads.end() ? QString() : road->second->why;
    t["map_failures"] = road == roads.end() ? 0 : static_cast<qint64>(road->second->mapFailures.load());
    t["fallbacks"] = road == roads.end() ? 0 : static_cast<qint64>(road->second->fallbacks.load());
    tileObjects.push_back(t);
  }
  QJsonObject root;
  {
    std::map<long long, QJsonObject*> byUid;
    for (QJsonObject& t : tileObjects) byUid[t["uid"].toVariant().toLongLong()] = &t;
    gpu.write(
        &root, byUid,
        [&](long long uid) -> uint64_t {
          for (const StreamInfo& s : streams)
            if (s.uid == uid) return uint64_t(s.width) * uint64_t(s.height) * 3 / 2;
          return 0;
        },
        [&](long long uid) -> uint64_t {
          const auto dr = counts.drawn.find(uid);
          return dr == counts.drawn.end() ? 0 : dr->second;
        },
        drawnTotal);
  }
  QJsonArray tiles;
  for (const QJsonObject& t : tileObjects) tiles.append(t);
  root["mode"] = displayModeName(o.mode);
  root["render_type"] = startup.renderType;
  root["render_type_from"] = startup.source;
  root["render_type_note"] = startup.note;
  root["gl"] = startup.gles ? "es" : "desktop";
  root["pacing"] = startup.pacing;
  root["fill"] = run.fill;
  root["tiles_on_wall"] = static_cast<int>(shown.size());
  root["participants"] = static_cast<int>(streams.size());
  root["window"] = QString("%1x%2").arg(o.windowSize.width()).arg(o.windowSize.height());
  root["seconds"] = run.seconds;
  root["dispatcher_ticks"] = static_cast<qint64>(run.ticks);
  root["dispatcher_tick_rate"] = run.seconds > 0 ? run.ticks / run.seconds : 0.0;
  root["frames_produced"] = static_cast<qint64>(producedTotal);
  root["frames_received"] = static_cast<qint64>(receivedTotal);
  root["frames_received_per_second"] = run.seconds > 0 ? receivedTotal / run.seconds : 0.0;
  root["frames_drawn"] = static_cast<qint64>(drawnTotal);
  root["frames_drawn_per_second"] = run.seconds > 0 ? drawnTotal / run.seconds : 0.0;
  root["cpu_seconds"] = cpuSeconds(u);
  root["cpu_percent"] = run.seconds > 0 ? 100.0 * cpuSeconds(u) / run.seconds : 0.0;
  root["peak_rss_kb"] = static_cast<qint64>(u.ru_maxrss);
  root["live_buffers_at_exit"] = liveBuffers;
  root["live_com_objects_at_exit"] = static_cast<qint64>(liveComObjects);
  root["live_egl_surfaces_at_exit"] = winsim::egl::liveSurfaceCount();
  // What the simulated platform stood for, and every call it refused as the real one would.
  root["sim_profile"] = QString::fromStdString(winsim::profileName());
  QJsonArray messages;
  for (const winsim::Violation& v : violations) messages.append(QString::fromStdString(v.message));
  QJsonObject platform;
  platform["count"] = messages.size();
  platform["messages"] = messages;
  root["platform_violations"] = platform;
  root["tiles"] = tiles;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Indented);
  return f.write(json) == json.size() && f.flush();
}

std::unique_ptr<WallDisplay> makeDisplay(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Painter: return makePainterDisplay();
    case DisplayMode::Widgets: return makeWidgetsDisplay();
    case DisplayMode::QmlQtav: return makeQmlDisplay();
    case DisplayMode::QmlNative: return makeNativeDisplay();
  }
  // Reached for a mode without a case above. main treats a null display as a mode that is not
  // built in and exits with kBadInput.
  return nullptr;
}

// Opens every --input file; on the first that fails, says why and returns false.
bool openFiles(const Options& o, std::vector<std::unique_ptr<Stream>>* files) {
  for (int i = 0; i < o.inputs.size(); ++i) {
    QString error;
    auto s = openFileStream(o.inputs[i], 2001 + i, &error);
    if (!s) {
      std::fprintf(stderr, "videowall: %s\n", qPrintable(error));
      return false;
    }
    files->push_back(std::move(s));
  }
  return true;
}

// Every uid the command line names belongs to a participant; else says which does not.
bool checkUids(const Options& o, const std::vector<StreamInfo>& synthetic,
               const std::vector<std::unique_ptr<Stream>>& files) {
  auto known = [&](long long uid) {
    for (const StreamInfo& s : synthetic) {
      if (s.uid == uid) return true;
    }
    for (const auto& f : files) {
      if (f->info().uid == uid) return true;
    }
    return false;
  };
  for (long long uid : o.pausedUids) {
    if (!known(uid)) {
      std::fprintf(stderr, "videowall: --paused %lld: no participant has this uid\n", uid);
      return false;
    }
  }
  for (const ScheduledAction& a : o.actions) {
    if (a.action == "fill" || a.action == "fps") continue;
    const long long uid = a.argument.toLongLong();
    if (uid != 0 && !known(uid)) {
      std::fprintf(stderr, "videowall: --at %s:%s:%s: no participant has this uid\n",
                   qPrintable(QString::number(a.atSeconds)), qPrintable(a.action), qPrintable(a.argument));
      return false;
    }
  }
  if (o.speakerUid != 0 && !known(o.speakerUid)) {
    std::fprintf(stderr, "videowall: --speaker %lld: no participant has this uid\n", o.speakerUid);
    return false;
  }
  return true;
}

// The first lines: which render type the wall runs, where it came from, why it settled on another.
void printStartup(const RenderStartup& startup) {
  std::printf("videowall: render type %d from %s: %s; %s%s, pacing %s\n", startup.renderType,
              qPrintable(startup.source), renderTypeName(startup.renderType),
              startup.gles ? "OpenGL ES" : "desktop OpenGL",
              startup.desktopForced ? " (forced by .gl.nogles)" : "", startup.pacing ? "on" : "off");
  if (!startup.note.isEmpty()) std::printf("videowall: %s\n", qPrintable(startup.note));
  std::fflush(stdout);
}

// Before the application object, for hardware participants: the road's process-wide settings and
// the platform's COM objects that outlive the wall by design (the EGL display's own Direct3D 11
// device, which the EGL roads ask for and the EGL keeps for the life of the process). Returns their
// count, so that what is alive at exit beyond them is what the wall and the library left behind.
long prepareHardwareRoads(const Options& o, const RenderStartup& startup) {
  if (o.hw == HwDecoding::None) return 0;
  if (o.glesRenderMode) init_hw_surface_for_os::set_gles_render_mode(true);
  if (startup.gles) winsim::egl::streamDevice();
  const long platformCom = winsim::liveObjectCount();
  // The EGL roads share Direct3D surfaces with EGL contexts: Qt draws on EGL then.
  if (startup.gles && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
  return platformCom;
}

// The engine's streams: the synthetic participants (decoded on simulated GPUs with --hw, each with
// the road it takes in `roads`) and the files. False, said, when a hardware stream cannot be made.
bool addParticipants(const Options& o, const RenderStartup& startup, const std::vector<StreamInfo>& synthetic,
                     std::vector<std::unique_ptr<Stream>> files, MediaEngine* engine,
                     std::map<long long, std::shared_ptr<TileRoad>>* roads) {
  HwRoadChoice choice;
  choice.gles = startup.gles;
  choice.glesRenderMode = o.glesRenderMode;
  choice.nativeItem = o.mode == DisplayMode::QmlNative;
  for (size_t i = 0; i < synthetic.size(); ++i) {
    const StreamInfo& s = synthetic[i];
    if (o.hw == HwDecoding::None) {
      engine->addShared(makeSyntheticStream(s));
      continue;
    }
    const bool d3d9 = o.hw == HwDecoding::D3D9 || (o.hw == HwDecoding::Mixed && i % 2 == 1);
    auto road = std::make_shared<TileRoad>();
    QString hwError;
    auto stream = makeHardwareStream(s, d3d9, choice, road, &hwError);
    if (!stream) {
      std::fprintf(stderr, "videowall: --hw: participant %lld: %s\n", s.uid, qPrintable(hwError));
      return false;
    }
    (*roads)[s.uid] = road;
    engine->addShared(std::move(stream));
  }
  for (auto& f : files) engine->addDedicated(std::move(f));
  return true;
}

// The exit status once the run's figures are out: the first failure of the run stands, then tiles
// without frames, then what is left alive, each said on stderr.
int exitStatus(int exitCode, const Options& o, const std::vector<long long>& starved, bool framesMissed,
               long long liveBuffers, long liveCom, const std::vector<winsim::Violation>& violations) {
  if (!starved.empty()) {
    QStringList list;
    for (long long uid : starved) list << QString::number(uid);
    std::fprintf(stderr, "videowall: tiles that never received a frame: %s\n", qPrintable(list.join(", ")));
    if (exitCode == kOk) exitCode = kTileWithoutFrames;
  } else if (framesMissed) {
    std::fprintf(stderr, "videowall: not every tile reached %d frames before the time limit\n", o.frames);
    if (exitCode == kOk) exitCode = kTileWithoutFrames;
  }
  if (liveBuffers != 0) {
    std::fprintf(stderr, "videowall: %lld buffers still alive at exit\n", liveBuffers);
    if (exitCode == kOk) exitCode = kRunFailed;
  }
  if (liveCom != 0) {
    std::fprintf(stderr, "videowall: %ld simulated COM objects still alive at exit\n", liveCom);
    if (exitCode == kOk) exitCode = kRunFailed;
  }
  // A call the real platform refuses made the road work here only by luck: the run failed.
  if (!violations.empty()) {
    std::fprintf(stderr, "videowall: the simulated platform (profile %s) refused %zu calls:\n",
                 winsim::profileName().c_str(), violations.size());
    for (const winsim::Violation& v : violations) std::fprintf(stderr, "  %s\n", v.message.c_str());
    if (exitCode == kOk) exitCode = kPlatformViolations;
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  int rc = 0;
  std::optional<Options> parsed = parseOptions(args, &rc);
  if (!parsed) return rc;
  Options& o = *parsed;

  // Files are opened before anything starts, so a broken one is refused with nothing to undo.
  std::vector<std::unique_ptr<Stream>> files;
  if (!openFiles(o, &files)) return kBadInput;
  const std::vector<StreamInfo> synthetic = syntheticParticipants(o.participants);
  if (!checkUids(o, synthetic, files)) return kBadInput;

  // Start-up 1: the renderer manager and its start-up, on the thread that becomes the GUI thread,
  // before the application object.
  int startupCode = 0;
  const std::optional<RenderStartup> startup = startRendering(o, argv, &startupCode);
  if (!startup) return startupCode;
  printStartup(*startup);

  const long platformCom = prepareHardwareRoads(o, *startup);

  // Start-up 2: the application object, then pacing to the frame-rate cap.
  // Destroyed before the figures of what is still alive: it ends the EGL display it drew on.
  auto app = std::make_unique<QApplication>(argc, argv);
  RendererManager& renderers = RendererManager::Instance();
  renderers.SetFps(o.fpsCap);
  renderers.start();
  struct BatchThreadStop {
    ~BatchThreadStop() { RendererManager::Instance().stop(); }
  } stopBatchThreadOnEarlyExit;

  // Start-up 3: dispatcher and targets. The display joins its targets to the dispatcher (through
  // the item manager in the library's modes) and registers them as the layout is built.
  auto display = makeDisplay(o.mode);
  if (!display) {
    std::fprintf(stderr, "videowall: --mode %s is not built into this program\n", displayModeName(o.mode));
    return kBadInput;
  }

  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  QString error;
  if (!display->create(dispatcher, o.windowSize, &error)) {
    std::fprintf(stderr, "videowall: --mode %s cannot run: %s\n", displayModeName(o.mode), qPrintable(error));
    return kRunFailed;
  }
  dispatcher->start();
  dispatcher->setInterval(o.dispatchIntervalMs);

  auto engine = std::make_unique<MediaEngine>(
      [d = dispatcher.get()](const std::shared_ptr<TxVideoImageBuffer>& buffer,
                             const std::shared_ptr<PmrVideoFrameContext>& context, long long uid) {
        d->feedVideoFrame(buffer, context, uid, false);
      },
      o.engineThreads);
  std::map<long long, std::shared_ptr<TileRoad>> roads;
  if (!addParticipants(o, *startup, synthetic, std::move(files), engine.get(), &roads)) return kRunFailed;
  const std::vector<StreamInfo> streams = engine->streams();
  for (long long uid : o.pausedUids) engine->setPaused(uid, true);

  auto host = std::make_unique<WallHost>(o, engine.get(), display.get(), dispatcher);
  host->setRoads(roads);
  RunFigures run;
  int exitCode = kOk;
  bool shot = false;
  host->start([&] {
    run.seconds = host->elapsedSeconds();
    run.ticks = dispatcher->tickCount();
    if (!o.screenshot.isEmpty()) {
      const QImage img = display->grab();
      shot = !img.isNull() && img.save(o.screenshot, "PNG");
      if (!shot) {
        std::fprintf(stderr, "videowall: cannot write the screenshot to '%s'\n", qPrintable(o.screenshot));
        exitCode = kRunFailed;
      }
    }
    QCoreApplication::quit();
  });
  quitOnTerminationSignals(app.get());
  GpuFigures gpuFigures;
  gpuFigures.startFrames(roads);
  engine->start();
  std::printf("videowall: running, mode %s, %zu tiles\n", displayModeName(o.mode), streams.size());
  std::fflush(stdout);
  app->exec();
  if (run.seconds == 0) {
    run.seconds = host->elapsedSeconds();
    run.ticks = dispatcher->tickCount();
  }

  const std::vector<long long> shown = host->shownUids();
  const std::vector<long long> starved = host->tilesWithoutFrames();
  const bool framesMissed = o.frames > 0 && !host->framesReached();
  run.fill = host->fillShown();

  // Shut-down: no more frames; the dispatcher stopped; targets pre-destroyed and removed; the item
  // manager destroyed with the display; the renderer manager's batch thread stopped.
  engine->stop();
  gpuFigures.stopFrames();
  dispatcher->stop();
  display->shutdown();
  FrameCounts counts = display->counts();
  for (const StreamInfo& s : streams) counts.drawn[s.uid] = display->drawn(s.uid);
  display.reset();
  dispatcher.reset();
  renderers.stop();
  QCoreApplication::sendPostedEvents();
  EngineFigures figures;
  for (const StreamInfo& s : streams) {
    figures.produced[s.uid] = engine->produced(s.uid);
    figures.paused[s.uid] = engine->isPaused(s.uid);
    figures.producedOnWall[s.uid] = host->producedOnWall(s.uid, figures.produced[s.uid]);
  }
  host.reset();
  engine.reset();  // its streams own their pattern buffers
  app.reset();
  const long long live = TxVideoImageBuffer::liveCount();
  const long liveCom = winsim::liveObjectCount() - platformCom;
  const std::vector<winsim::Violation> violations = winsim::violations();
  const bool statsWanted = !o.stats.isEmpty();
  const bool statsWritten = statsWanted && writeStats(o.stats, o, *startup, streams, shown, figures, counts, run, live,
                                                      roads, liveCom, violations, gpuFigures);
  std::printf("videowall: mode %s, %zu tiles, %.1f s, dispatcher %.1f ticks/s, live buffers at exit: %lld, "
              "simulated COM objects alive at exit: %ld\n",
              displayModeName(o.mode), shown.size(), run.seconds,
              run.seconds > 0 ? run.ticks / run.seconds : 0.0, live, liveCom);
  if (statsWanted && !statsWritten) {
    std::fprintf(stderr, "videowall: cannot write the stats to '%s'\n", qPrintable(o.stats));
    if (exitCode == kOk) exitCode = kRunFailed;
  }
  return exitStatus(exitCode, o, starved, framesMissed, live, liveCom, violations);
}
