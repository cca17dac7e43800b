#pragma once
// The main of the benchmarks that run on the ANGLE-like EGL stand-in: Qt on EGL with OpenGL ES
// contexts, as a Windows client draws with ANGLE (the stand-in is the process's libEGL: the program
// links it), and one context current on an offscreen surface while the benchmarks run.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

inline int runBenchmarksInAnEsContext(int argc, char** argv) {
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setRenderableType(QSurfaceFormat::OpenGLES);
  QSurfaceFormat::setDefaultFormat(format);
  QGuiApplication app(argc, argv);
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return 1;
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  context.doneCurrent();
  return 0;
}
