// A host that runs the renderer manager's start-up once, in its own process (environment variables
// and application attributes only act before the application object exists), and reports what the
// start-up settled on, one "key=value" line each, on standard output.
//
// Usage: startupchild TYPE GL_MAJOR GL_TYPE [--os win7|vista|win8|win10] [--drop-root]
#include <QCoreApplication>
#include <QGuiApplication>
#include <QOperatingSystemVersion>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSurfaceFormat>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/txsurfaceinterop.h>

#include "renderermanager.h"
#include "ovktestseam.h"

namespace {

// collect() appends here from its installation in main until the process ends, but only what has
// arrived when main prints the log lines is reported.
std::vector<std::string> g_messages;

// Folds each message into a single line so that it fits one log= entry: a warning of two lines a
// and b becomes warning:a\nb, with a literal backslash and n. Critical and fatal messages both get
// the level error.
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const char* level = type == QtInfoMsg ? "info" : type == QtWarningMsg ? "warning" : type == QtDebugMsg ? "debug" : "error";
  QString oneLine = text;
  oneLine.replace('\n', "\\n");
  g_messages.push_back(std::string(level) + ":" + oneLine.toStdString());
}

void print(const char* key, const QString& value) { std::printf("%s=%s\n", key, qPrintable(value)); }

// Vista is built by hand as 6.0, since Qt's named constants start at Windows 7 (6.1). An unknown
// name gives nullopt, which main turns into exit code 2.
std::optional<QOperatingSystemVersion> osByName(const char* name) {
  if (!std::strcmp(name, "win7")) return QOperatingSystemVersion::Windows7;
  if (!std::strcmp(name, "vista")) return QOperatingSystemVersion(QOperatingSystemVersion::Windows, 6, 0);
  if (!std::strcmp(name, "win8")) return QOperatingSystemVersion::Windows8;
  if (!std::strcmp(name, "win10")) return QOperatingSystemVersion::Windows10;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TYPE GL_MAJOR GL_TYPE [--os NAME] [--drop-root]\n", argv[0]);
    return 2;
  }
  std::optional<QOperatingSystemVersion> os;
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--os") && i + 1 < argc) {
      os = osByName(argv[++i]);
      if (!os) return 2;
    } else if (!std::strcmp(argv[i], "--drop-root")) {
      // Permissions do not stop root; the unprivileged user of the system does.
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    } else {
      return 2;
    }
  }
  // A start-up that hangs must not outlive the test that waits for it (set after the credentials
  // changed, which clears it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qInstallMessageHandler(collect);

  RendererManager& manager = RendererManager::Instance();
  std::vector<bool> emitted;
  QObject::connect(ovk::testseam::globalObject(), &GlobalObject::useOpenGLChanged,
                   [&emitted](bool use) { emitted.push_back(use); });
  if (os) ovk::testseam::setOperatingSystemVersion(&*os);

  auto type = static_cast<RendererManager::RenderType>(std::atoi(argv[1]));
  manager.Initialize(type, std::atoi(argv[2]), static_cast<RendererManager::OpenGLType>(std::atoi(argv[3])));

  print("type", QString::number(type));
  print("nogles", manager.isNogles() ? "1" : "0");
  print("desktop_gl_attribute", QCoreApplication::testAttribute(Qt::AA_UseDesktopOpenGL) ? "1" : "0");
  print("delay_update", manager.IsDelayUpdate() ? "1" : "0");
  QStringList signals_;
  for (bool use : emitted) signals_ << (use ? "true" : "false");
  print("use_opengl_changed", signals_.join(','));
  print("use_opengl", ovk::testseam::globalObject()->useOpenGL() ? "1" : "0");
  for (const char* name : {"QT_OPENGL", "QT_ANGLE_PLATFORM", "QT_D3DCREATE_MULTITHREADED", "ANGLE_ENABLE_DEBUG_MARKERS"})
    print(name, qEnvironmentVariableIsSet(name) ? QString::fromLocal8Bit(qgetenv(name)) : QString("<unset>"));
  print("default_major", QString::number(QSurfaceFormat::defaultFormat().majorVersion()));
  print("builders", QString("%1%2")
                        .arg(TxSurfaceInterop::d3d11Creator() ? "d3d11 " : "")
                        .arg(TxSurfaceInterop::d3d9Creator() ? "d3d9" : "")
                        .trimmed());
  print("hardware_output", supportHardwareSurfaceOutput() ? "1" : "0");

  // The QML element the start-up registered, if any. Creating the item needs no window.
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QmlOpenglItem 1.0\nQmlOpenglItem {}\n", QUrl());
  QObject* item = component.create();
  print("qml_item", item ? item->metaObject()->className() : "none");
  delete item;

  for (const std::string& m : g_messages) std::printf("log=%s\n", m.c_str());
  std::fflush(stdout);
  return 0;
}
