// Test main for suites that need a QApplication (widgets, Qt Quick, GL). Runs under Xvfb (the test
// command starts one when DISPLAY is unset).
//
// OVK_TEST_GLES=1 makes every context OpenGL ES (the default surface format), the way CI reruns the
// GL suites; Qt on EGL is chosen from outside with QT_XCB_GL_INTEGRATION=xcb_egl.

#include <gtest/gtest.h>

#include <cstring>

#include <QApplication>
#include <QSurfaceFormat>

#include "glcontextkind.h"

int main(int argc, char** argv) {
  // Listing the tests (ctest's discovery) needs no display and no application object; keeping Qt
  // out of it also keeps sanitizer builds from failing discovery on reports from the platform plugin.
  bool listOnly = false;
  for (int i = 1; i < argc; ++i) listOnly = listOnly || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (listOnly) return RUN_ALL_TESTS();
  ovktest::applyContextKindFromEnvironment();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
