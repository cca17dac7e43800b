// Test main for suites that run on the ANGLE-like EGL stand-in: Qt on EGL (xcb_egl) with OpenGL ES
// contexts, as a Windows client draws with ANGLE. The suite sets this up itself, before the
// application object exists; the stand-in is the process's libEGL (the suite links it).

#include <gtest/gtest.h>

#include <cstring>

#include <QApplication>
#include <QSurfaceFormat>

int main(int argc, char** argv) {
  bool listOnly = false;
  for (int i = 1; i < argc; ++i) listOnly = listOnly || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (listOnly) return RUN_ALL_TESTS();
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
  QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
  fmt.setRenderableType(QSurfaceFormat::OpenGLES);
  QSurfaceFormat::setDefaultFormat(fmt);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
