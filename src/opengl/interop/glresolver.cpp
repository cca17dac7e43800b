#include "glresolver.h"

#include <QOpenGLContext>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "surfaceinterop.h"
#include "qtlogcategories.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <GL/wglext.h>
#include <dlfcn.h>
#include <windows.h>
#endif

void* getProcAddress(const char* name) {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  if (!ctx || !name) return nullptr;
  if (QFunctionPointer f = ctx->getProcAddress(name)) return reinterpret_cast<void*>(f);
  void* module = QOpenGLContext::openGLModuleHandle();
  if (!module) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

void* resolveGLFunction(const char* name) { return resolveGLFunction(name, &getProcAddress); }

void* resolveGLFunction(const char* name, GLProcLookup lookup) {
  if (!name || !lookup) return nullptr;
  if (void* f = lookup(name)) return f;
  static const char* const suffixes[] = {"ARB", "OES", "EXT", "ANGLE", "NV"};
  for (const char* suffix : suffixes) {
    char candidate[512];
    const int n = std::snprintf(candidate, sizeof candidate, "%s%s", name, suffix);
    if (n < 0 || n >= int(sizeof candidate)) continue;  // too long to be a GL name
    if (void* f = lookup(candidate)) {
      std::printf("extension resolved: %s\n", candidate);
      std::fflush(stdout);
      return f;
    }
  }
  return nullptr;
}

#if !defined(_WIN32)
// Off Windows there is no WGL beside GLX or EGL, and Qt's getProcAddress answers every name there
// (on GLX even made-up ones), so neither the context's extension list nor its lookup can tell
// whether WGL_NV_DX_interop exists. The WGL side is asked instead: its extension string and its own
// wglGetProcAddress (on this platform the Windows graphics stand-in provides both).
namespace {

void* wglLookup(const char* name) { return reinterpret_cast<void*>(wglGetProcAddress(name)); }

bool wglHasExtension(const char* extension) {
  auto getExtensions = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(
      reinterpret_cast<void (*)()>(wglGetProcAddress("wglGetExtensionsStringARB")));
  const char* list = getExtensions ? getExtensions(wglGetCurrentDC()) : nullptr;
  return hasExtensionName(list, extension);
}

}  // namespace
#endif

void GLFunctionTable::initialize() {
  initialized = true;
  if (isOpenGLES()) return;  // no WGL beside OpenGL ES
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  if (!ctx) {
    qCWarning(ovkGl, "no gl context for hasExtension");
    return;
  }
#if defined(_WIN32)
  auto hasExtension = [ctx](const char* name) { return ctx->hasExtension(name); };
  auto resolve = [](const char* name) { return resolveGLFunction(name); };
#else
  auto hasExtension = [](const char* name) { return wglHasExtension(name); };
  auto resolve = [](const char* name) { return resolveGLFunction(name, &wglLookup); };
#endif
  interop2 = hasExtension("WGL_NV_DX_interop2");
  if (!interop2 && !hasExtension("WGL_NV_DX_interop")) return;
  qCDebug(ovkGl, "resolving WGL_NV_DX_interop...");
#define OVK_RESOLVE_WGL(entry) entry = reinterpret_cast<decltype(entry)>(resolve("wgl" #entry));
  OVK_RESOLVE_WGL(DXSetResourceShareHandleNV)
  OVK_RESOLVE_WGL(DXOpenDeviceNV)
  OVK_RESOLVE_WGL(DXCloseDeviceNV)
  OVK_RESOLVE_WGL(DXRegisterObjectNV)
  OVK_RESOLVE_WGL(DXUnregisterObjectNV)
  OVK_RESOLVE_WGL(DXObjectAccessNV)
  OVK_RESOLVE_WGL(DXLockObjectsNV)
  OVK_RESOLVE_WGL(DXUnlockObjectsNV)
#undef OVK_RESOLVE_WGL
}

namespace {

// Every table ever published, kept for the process: a caller may still hold a reference to an older
// one while a re-initialisation publishes a new one.
struct PublishedTables {
  std::mutex mutex;  // guards: tables
  std::vector<std::unique_ptr<GLFunctionTable>> tables;
  std::atomic<GLFunctionTable*> current{nullptr};
  std::once_flag first;

  void publish(std::unique_ptr<GLFunctionTable> table) {
    std::lock_guard<std::mutex> lock(mutex);
    current.store(table.get(), std::memory_order_release);
    tables.push_back(std::move(table));
  }
};

PublishedTables& published() {
  static PublishedTables* p = new PublishedTables;  // never destroyed: resources may be released at exit
  return *p;
}

std::unique_ptr<GLFunctionTable> initializedTable() {
  auto table = std::make_unique<GLFunctionTable>();
  table->initialize();
  return table;
}

}  // namespace

GLFunctionTable& gl() {
  PublishedTables& p = published();
  std::call_once(p.first, [&p] { p.publish(initializedTable()); });
  return *p.current.load(std::memory_order_acquire);
}

void reinitializeGL() {
  PublishedTables& p = published();
  std::call_once(p.first, [&p] { p.publish(initializedTable()); });
  p.publish(initializedTable());
}
