/*
 * Starts the library with a render type taken either from --render-type or from the start
 * directory's render.ini, then derives the display mode and OpenGL flavour from the type that
 * results. The library reads its settings from the current directory, so an explicit type is
 * passed by stepping into a temporary directory for the length of Initialize. A type 3 this
 * platform cannot run is replaced before Initialize when it came from the option, but takes a
 * process restart when it came from the file. The mode is checked last, when both type and mode
 * are settled.
 */
#include "renderstartup.h"

#include <QDir>
#include <QFile>
#include <QSurfaceFormat>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "renderermanager.h"

namespace {

// Qt Quick's Direct3D 11 scene graph exists only in Qt for Windows; elsewhere any Qt Quick window
// of a process started with render type 3 fails to initialise its scene graph and aborts.
#ifdef Q_OS_WIN
constexpr bool kHasDirect3D11Windows = true;
#else
constexpr bool kHasDirect3D11Windows = false;
#endif

// Must differ from type 3, or the restarted process would meet the same obstacle again.
constexpr int kSettledInsteadOf3 = RendererManager::RenderAngle;

// Returns false so that a check can print, set exit code 2 and fail in a single return statement.
bool refuse(const QString& message, int* exitCode) {
  std::fprintf(stderr, "videowall: %s\n", qPrintable(message));
  std::fprintf(stderr, "videowall: try --help\n");
  *exitCode = 2;
  return false;
}

QString why3IsMissing() {
  return "render type 3 needs Qt Quick's Direct3D 11 scene graph, which this platform lacks";
}

// The library reads render.ini of the current directory; for --render-type it reads one of ours.
bool writePrivateSettings(const QTemporaryDir& dir, int renderType, const QString& startDir) {
  QFile ini(dir.filePath("render.ini"));
  if (!ini.open(QIODevice::WriteOnly)) return false;
  // The section QSettings uses for the group "general"; pacing on, so --fps-cap counts.
  const QByteArray text = QString("[%General]\nrendertype=%1\ndelayupdate=1\n").arg(renderType).toLatin1();
  if (ini.write(text) != text.size()) return false;
  const QString marker = QDir(startDir).filePath(".gl.nogles");
  return !QFile::exists(marker) || QFile::copy(marker, dir.filePath(".gl.nogles"));
}

// Replaces the process with the same program and arguments plus --render-type, so the new run
// takes the option's branch in startRendering. Returning from exec means failure; when both
// attempts fail the process exits with code 3.
[[noreturn]] void restartAs(int renderType, char** argv) {
  std::vector<std::string> args;
  for (char** a = argv; *a; ++a) args.emplace_back(*a);
  args.emplace_back("--render-type");
  args.emplace_back(std::to_string(renderType));
  std::vector<char*> raw;
  // A second loop, because the pointers are good only once args has stopped growing: a
  // reallocation would move the strings. exec also needs the closing null pointer.
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // exec discards the stdio buffers, so text still in them would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", raw.data());
  ::execvp(argv[0], raw.data());
  std::fprintf(stderr, "videowall: cannot restart as render type %d\n", renderType);
  std::exit(3);
}

// Catches the pairs of options that cannot work together; it needs the final render type and
// o.mode already filled in.
bool modeFits(const Options& o, const RenderStartup& s, int* exitCode) {
  const bool nativeItem = s.renderType != RendererManager::RenderOpenGL;
  if (o.mode == DisplayMode::QmlNative && !nativeItem) {
    return refuse("--mode native needs render type 2 or 3 (with render type 4 the library does not "
                  "register the native item); add --render-type 2",
                  exitCode);
  }
  if (s.renderType == RendererManager::RenderD3D11 &&
      (o.mode == DisplayMode::Widgets || o.mode == DisplayMode::QmlQtav)) {
    return refuse(QString("--mode %1 draws with OpenGL, which render type 3 turns off (useOpenGL is "
                          "false); use --mode native or painter")
                      .arg(displayModeName(o.mode)),
                  exitCode);
  }
  // desktopForced is set only with render type 4, so this concerns --gles on top of that type.
  if (o.gles && s.desktopForced) {
    return refuse("--gles contradicts .gl.nogles in the start directory, which forces desktop OpenGL",
                  exitCode);
  }
  return true;
}

}  // namespace

const char* renderTypeName(int renderType) {
  switch (renderType) {
    case RendererManager::RenderAngle: return "OpenGL ES (as ANGLE gives on Windows), native item registered";
    case RendererManager::RenderD3D11: return "Qt Quick on Direct3D 11, native item registered";
    case RendererManager::RenderOpenGL: return "OpenGL, QtAV targets only";
    default: return "no backend setting, native item registered";
  }
}

std::optional<RenderStartup> startRendering(Options& o, char** argv, int* exitCode) {
  *exitCode = 0;
  RenderStartup s;
  const QString startDir = QDir::currentPath();
  int asked = o.renderType;
  // Settled before Initialize, so the library never sees type 3 and no restart is needed.
  // o.renderType keeps the 3 that was asked for, which the error message below still shows.
  if (asked == RendererManager::RenderD3D11 && !kHasDirect3D11Windows) {
    s.note = why3IsMissing() + QString("; settled on render type %1").arg(kSettledInsteadOf3);
    asked = kSettledInsteadOf3;
  }

  // With no option given this is only a starting value; type is looked at again after Initialize,
  // when it holds what render.ini chose.
  auto type = static_cast<RendererManager::RenderType>(asked ? asked : RendererManager::RenderOpenGL);
  RendererManager& renderers = RendererManager::Instance();
  if (o.renderType != 0) {
    s.source = "--render-type";
    QTemporaryDir dir;
    if (!dir.isValid() || !writePrivateSettings(dir, asked, startDir) || !QDir::setCurrent(dir.path())) {
      std::fprintf(stderr, "videowall: cannot prepare the settings for --render-type %d\n", o.renderType);
      *exitCode = 3;
      return std::nullopt;
    }
    renderers.Initialize(type, 2, RendererManager::OpenGLAuto);
    // Back before dir goes out of scope and deletes the directory the process would be standing
    // in; relative paths given by the user work again as well.
    QDir::setCurrent(startDir);
  } else {
    s.source = "render.ini in " + startDir;
    renderers.Initialize(type, 2, RendererManager::OpenGLAuto);
    if (type == RendererManager::RenderD3D11 && !kHasDirect3D11Windows) {
      // The start-up configured Qt Quick for Direct3D 11 for good; only a fresh process gets rid of it.
      std::printf("videowall: %s; restarting as --render-type %d\n", qPrintable(why3IsMissing()),
                  kSettledInsteadOf3);
      restartAs(kSettledInsteadOf3, argv);
    }
  }
  s.renderType = type;
  s.desktopForced = type == RendererManager::RenderOpenGL && renderers.isNogles();
  s.pacing = renderers.IsDelayUpdate();
  s.gles = o.gles || type == RendererManager::RenderAngle;

  // A mode the user named is left alone, even if modeFits then refuses it.
  if (!o.modeGiven) {
    const bool nativeFirst = type == RendererManager::RenderAngle || type == RendererManager::RenderD3D11;
    o.mode = nativeFirst ? DisplayMode::QmlNative : defaultDisplayMode();
  }
  if (!modeFits(o, s, exitCode)) return std::nullopt;

  if (s.gles) {
    // Starts from the current default so that its other settings survive. Only windows and
    // contexts created later pick it up, hence the call before the application object exists.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGLES);
    QSurfaceFormat::setDefaultFormat(format);
  }
  return s;
}
