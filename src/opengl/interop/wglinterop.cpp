#include "wglinterop.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <atomic>

namespace ovk {
namespace interop {

namespace {

std::atomic<long> g_awaitingRelease{0};

// What a failed call's Windows error means for the next frames, by the extension's error lists:
// a device or object the driver does not support stays unsupported; a busy or failed lock and an
// open that failed for the moment may pass later.
MapFailure kindOf(DWORD error, bool opening) {
  if (opening) return error == ERROR_NOT_SUPPORTED ? MapFailure::Permanent : MapFailure::Transient;
  return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_DATA ? MapFailure::Permanent : MapFailure::Transient;
}

}  // namespace

const char* wglUnavailable(std::once_flag* retry, WGLDeviceKind kind) {
  if (!gl().DXRegisterObjectNV) {
    std::call_once(*retry, [] { reinitializeGL(); });
    if (!gl().DXRegisterObjectNV) {
      qCInfo(ovkWgl, "Cannot find WGL_NV_DX_interop extension. Will not using surface share.");
      return "the WGL_NV_DX_interop extension is missing";
    }
  }
  if (kind == WGLDeviceKind::D3D11 && !gl().interop2)
    return "the driver offers WGL_NV_DX_interop without WGL_NV_DX_interop2, which Direct3D 11 devices need";
  return nullptr;
}

void warnWGL(const char* file, int line, const char* expression) {
  qCWarning(ovkWgl) << "WGL error" << file << "@" << line << expression << ": "
             << qt_error_string(int(GetLastError())).toUtf8().constData();
}

long wglHandlesAwaitingRelease() { return g_awaitingRelease.load(); }

WGLShare::~WGLShare() {
  for (int s = 0; s < kSlots; ++s) release(s);
  releasePending();
}

bool WGLShare::open(void* dxDevice) {
  releasePending();
  if (device_) return true;
  if ((device_ = gl().DXOpenDeviceNV(dxDevice))) return true;
  return fail(kindOf(GetLastError(), true), "wglDXOpenDeviceNV", texts_.open, __LINE__);
}

bool WGLShare::registerObject(int slot, void* dxObject, unsigned int name) {
  Slot& s = slots_[slot];
  s.object = gl().DXRegisterObjectNV(device_, dxObject, name, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV);
  if (!s.object) {
    const bool result = fail(kindOf(GetLastError(), false), "wglDXRegisterObjectNV", texts_.registerObject, __LINE__);
    closeWhenUnused();
    return result;
  }
  s.context = QOpenGLContext::currentContext();
  s.locked = false;
  return true;
}

bool WGLShare::lock(int slot) {
  Slot& s = slots_[slot];
  if (!ownContextCurrent(s)) {
    release(slot);
    failureKind_ = MapFailure::Transient;
    failedCall_ = "wglDXLockObjectsNV (the object's GL context is not current)";
    return false;
  }
  if (!gl().DXLockObjectsNV(device_, 1, &s.object)) {
    // Busy, not registered any more, or failed for the moment: each may pass on the next frame,
    // which registers again.
    const bool result = fail(MapFailure::Transient, "wglDXLockObjectsNV", texts_.lock, __LINE__);
    release(slot);
    return result;
  }
  s.locked = true;
  if (!gl().DXObjectAccessNV(s.object, WGL_ACCESS_READ_ONLY_NV)) {
    const bool result = fail(MapFailure::Transient, "wglDXObjectAccessNV", texts_.access, __LINE__);
    release(slot);
    return result;
  }
  return true;
}

bool WGLShare::unlock(int slot) {
  Slot& s = slots_[slot];
  if (!s.object) return false;
  if (s.locked) {
    if (!gl().DXUnlockObjectsNV(device_, 1, &s.object)) {
      warnWGL(texts_.file, __LINE__, texts_.unlock);
      return false;
    }
    s.locked = false;
  }
  const HANDLE object = s.object;
  s = Slot();
  giveBack(object, false, texts_.unregister, __LINE__);
  closeWhenUnused();
  return true;
}

void WGLShare::release(int slot) {
  Slot& s = slots_[slot];
  if (s.object) {
    const HANDLE object = s.object;
    const bool locked = s.locked;
    s = Slot();
    giveBack(object, locked, nullptr, 0);
  }
  closeWhenUnused();
}

bool WGLShare::fail(MapFailure kind, const char* call, const char* expression, int line) {
  warnWGL(texts_.file, line, expression);
  failureKind_ = kind;
  failedCall_ = call;
  return false;
}

bool WGLShare::ownContextCurrent(const Slot& s) const {
  // The extension would take a context of the registration's share group too; its own context is
  // what every map here has current anyway, and the stricter test needs no share-group knowledge.
  QOpenGLContext* current = QOpenGLContext::currentContext();
  return current && current == s.context;
}

// Unregisters `object` (unlocking it first when it is locked: a locked object does not
// unregister); a failure keeps it for releasePending. `expression` null: quietly.
void WGLShare::giveBack(HANDLE object, bool locked, const char* expression, int line) {
  if (locked) gl().DXUnlockObjectsNV(device_, 1, &object);
  if (gl().DXUnregisterObjectNV(device_, object)) return;
  if (expression) warnWGL(texts_.file, line, expression);
  pending_.push_back({device_, object});
  ++g_awaitingRelease;
}

void WGLShare::closeWhenUnused() {
  if (!device_) return;
  for (const Slot& s : slots_) {
    if (s.object) return;
  }
  const HANDLE device = device_;
  device_ = nullptr;
  bool objectsWait = false;
  for (const Pending& p : pending_) objectsWait = objectsWait || (p.device == device && p.object);
  // A device still holding an object does not close; it waits with the object.
  if (!objectsWait && gl().DXCloseDeviceNV(device)) return;
  if (!objectsWait) warnWGL(texts_.file, __LINE__, texts_.close);
  pending_.push_back({device, nullptr});
  ++g_awaitingRelease;
}

// Objects first (a device closes only when nothing is registered on it), then the devices.
void WGLShare::releasePending() {
  if (pending_.empty() || !gl().DXUnregisterObjectNV) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->object && gl().DXUnregisterObjectNV(it->device, it->object)) {
      it = pending_.erase(it);
      --g_awaitingRelease;
    } else {
      ++it;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    bool objectsWait = false;
    for (const Pending& p : pending_) objectsWait = objectsWait || (p.device == it->device && p.object);
    if (!it->object && !objectsWait && gl().DXCloseDeviceNV(it->device)) {
      it = pending_.erase(it);
      --g_awaitingRelease;
    } else {
      ++it;
    }
  }
}

}  // namespace interop
}  // namespace ovk
