// Test main for suites that need a QApplication (widgets, Qt Quick, GL). Runs under Xvfb (the test
// command starts one when DISPLAY is unset).
//
// OVK_TEST_GLES=1 makes every context OpenGL ES (the default surface format), the way CI reruns the
// GL suites; Qt on EGL is chosen from outside with QT_XCB_GL_INTEGRATION=xcb_egl.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "glcontextkind.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ovktest::applyContextKindFromEnvironment();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
