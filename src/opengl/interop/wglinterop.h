#pragma once
// What the two WGL_NV_DX_interop resources share: the check that the extension can serve the
// decoder's device (with the one re-initialisation of the GL table each resource kind may ask
// for), the warning of a failed WGL call, and WGLShare, the one owner of the interop device and its
// registered objects through which both resources open, register, lock, unlock, unregister and
// close.
//
// Threads: the GL thread, like the resources. The retry marks are once-flags, so two GL threads
// mapping their first frames together initialise the table once.

#include <windows.h>

#include <QDebug>
#include <QtGlobal>
#include <mutex>
#include <vector>

#include "glresolver.h"
#include "ovkglobal.h"
#include "surfaceinterop.h"

// The extension's access token (its header needs the GL types first, which Qt brings its own way).
#ifndef WGL_ACCESS_READ_ONLY_NV
#define WGL_ACCESS_READ_ONLY_NV 0x00000000
#endif

class QOpenGLContext;

namespace ovk {
namespace interop {

// The Direct3D generation of the device a resource shares from: the extension's first revision
// opens Direct3D 9 devices only; Direct3D 10 and 11 devices need WGL_NV_DX_interop2.
enum class WGLDeviceKind { D3D9, D3D11 };

// Why the extension cannot serve a device of `kind`, or null when it can. When the entry points are
// missing, the first call with a fresh `retry` flag initialises the table once more (the first
// initialisation may have run before a desktop context was current) and tests again; afterwards it
// logs "Cannot find WGL_NV_DX_interop extension. Will not using surface share.".
const char* wglUnavailable(std::once_flag* retry, WGLDeviceKind kind);

// "WGL error <file> @ <line> <expression> : <last Windows error>", as a Qt warning.
void warnWGL(const char* file, int line, const char* expression);

// What a WGL resource's map does once its stream is closing: nothing of the interop outlives an
// unmap, so it only refuses; the Direct3D 9 kind also drops the base's Direct3D objects.
enum class WGLClosingRule { RefuseMap, DropDirect3DAndRefuseMap };

// The texts a resource's warnings quote for each call of the sequence (its own expressions).
struct WGLCallTexts {
  const char* file;
  const char* open;
  const char* registerObject;
  const char* lock;
  const char* access;
  const char* unlock;
  const char* unregister;
  const char* close;
};

// Interop handles whose release failed and that are still held for a later try, in the whole
// process; 0 once every resource gave everything back.
OVK_TEST_EXPORT long wglHandlesAwaitingRelease();

// The interop device of one Direct3D device and the objects registered on it, one per slot (a
// plane). Every object is registered in the GL context current at registration and is locked only
// with that context current: the extension binds a registration to its context's share group. A handle whose unregister or close fails is
// kept and given back at the next open or at destruction; what even that cannot release is counted
// by wglHandlesAwaitingRelease().
class WGLShare {
 public:
  static constexpr int kSlots = 2;

  explicit WGLShare(const WGLCallTexts& texts) : texts_(texts) {}
  ~WGLShare();
  WGLShare(const WGLShare&) = delete;
  WGLShare& operator=(const WGLShare&) = delete;

  // Opens the interop device of `dxDevice` unless it is open; gives back what earlier releases left
  // first. False with a warning; failure() says what it means.
  bool open(void* dxDevice);
  // Registers `dxObject` with the GL texture `name` of the current context in `slot` (read-only).
  bool registerObject(int slot, void* dxObject, unsigned int name);
  // Locks the slot's object for GL and sets its access to read-only: from here GL may read what
  // the Direct3D device wrote before. With another context current than the registration's, the
  // object is given back and the lock fails (the caller registers again in the current context).
  bool lock(int slot);
  // Ends the use: unlock (a failure keeps the object registered and locked, false), unregister,
  // and close the device when no slot holds an object any more.
  bool unlock(int slot);
  // Gives the slot's object back quietly (failure paths, a map again before its unmap), and the
  // device when no slot holds one.
  void release(int slot);

  bool registered(int slot) const { return slots_[slot].object != nullptr; }
  bool isOpen() const { return device_ != nullptr; }
  // The kind and the call of the last failure (permanent: the driver refuses the device or the
  // object, so it will not pass on retry; transient: busy or lost for now).
  MapFailure failureKind() const { return failureKind_; }
  const char* failedCall() const { return failedCall_; }

 private:
  struct Slot {
    HANDLE object = nullptr;
    QOpenGLContext* context = nullptr;  // where it was registered; compared, never dereferenced
    bool locked = false;
  };
  struct Pending {
    HANDLE device;
    HANDLE object;  // null: the device itself waits for its close
  };

  bool fail(MapFailure kind, const char* call, const char* expression, int line);
  bool ownContextCurrent(const Slot& s) const;
  void giveBack(HANDLE object, bool locked, const char* expression, int line);
  void closeWhenUnused();
  void releasePending();

  const WGLCallTexts& texts_;
  HANDLE device_ = nullptr;
  Slot slots_[kSlots];
  std::vector<Pending> pending_;
  MapFailure failureKind_ = MapFailure::Transient;
  const char* failedCall_ = "";
};

}  // namespace interop
}  // namespace ovk
