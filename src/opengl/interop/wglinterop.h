#pragma once
// What the two WGL_NV_DX_interop resources share: the check that the extension's entry points
// exist (with the one re-initialisation of the GL table each resource kind may ask for), and the
// warning of a failed WGL call.
//
// Threads: the GL thread, like the resources.

#include <windows.h>

#include <QDebug>
#include <QtGlobal>

#include "glresolver.h"
#include "qtlogcategories.h"

// The extension's access token (its header needs the GL types first, which Qt brings its own way).
#ifndef WGL_ACCESS_READ_ONLY_NV
#define WGL_ACCESS_READ_ONLY_NV 0x00000000
#endif

namespace ovk {
namespace interop {

// True when the table has the entry points. When they are missing, the first call with a fresh
// `retried` mark initialises the table once more (the first initialisation may have run before a
// desktop context was current) and tests again; otherwise logs that sharing is off and is false.
inline bool wglInteropReady(bool* retried) {
  if (gl().DXRegisterObjectNV) return true;
  if (!*retried) {
    *retried = true;
    gl().initialize();
    return wglInteropReady(retried);
  }
  qCInfo(ovkWgl, "Cannot find WGL_NV_DX_interop extension. Will not using surface share.");
  return false;
}

// "WGL error <file> @ <line> <expression> : <last Windows error>", as a Qt warning.
inline void warnWGL(const char* file, int line, const char* expression) {
  qCWarning(ovkWgl) << "WGL error" << file << "@" << line << expression << ": "
             << qt_error_string(int(GetLastError())).toUtf8().constData();
}

}  // namespace interop
}  // namespace ovk

#define OVK_WGL_WARN(expression) ::ovk::interop::warnWGL(kLogFile, __LINE__, expression)
