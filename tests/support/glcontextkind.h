#pragma once
// Which kind of GL context the current test run asks for.

#include <cstdlib>
#include <cstring>

#include <QSurfaceFormat>

namespace ovktest {

inline bool wantsGles() {
  const char* v = std::getenv("OVK_TEST_GLES");
  return v && std::strcmp(v, "1") == 0;
}

inline bool onEgl() {
  const char* v = std::getenv("QT_XCB_GL_INTEGRATION");
  return v && std::strcmp(v, "xcb_egl") == 0;
}

// Call before the application object exists.
inline void applyContextKindFromEnvironment() {
  if (!wantsGles()) return;
  QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
  fmt.setRenderableType(QSurfaceFormat::OpenGLES);
  QSurfaceFormat::setDefaultFormat(fmt);
}

}  // namespace ovktest
