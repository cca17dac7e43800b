// Test main for suites that need a QApplication (widgets, Qt Quick, GL). Runs under Xvfb (the test
// command starts one when DISPLAY is unset).
//
// OVK_TEST_GLES=1 makes every context OpenGL ES (the default surface format), the way CI reruns the
// GL suites; Qt on EGL is chosen from outside with QT_XCB_GL_INTEGRATION=xcb_egl.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "glcontextkind.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

namespace {
// Mesa's driver is unloaded at exit, after which LeakSanitizer can no longer name the module of
// the driver's process-lifetime allocations and no suppression can match them. Keeping the
// driver loaded lets .ci/lsan.supp name it; our own leaks are still reported.
void pinGlDriver() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "swrast_dri.so"}) {
    if (dlopen(path, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL)) return;
  }
}
}  // namespace
#endif

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  pinGlDriver();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  ovktest::applyContextKindFromEnvironment();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
