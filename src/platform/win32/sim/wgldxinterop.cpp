// WGL_NV_DX_interop on the simulated Direct3D 9 and 11 devices, beside the machine's real OpenGL.
// Locking a registered object is where the driver would hand the Direct3D surface to GL: the
// surface's memory is uploaded into the registered GL texture, so GL samples what Direct3D wrote.
// Entry points are given out by wglGetProcAddress, as on Windows. A registration belongs to the GL
// context current when it was made: locking it needs that context current (the upload goes to
// it). Direct3D 10/11 devices open only while the driver offers WGL_NV_DX_interop2.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/wglext.h>
#include <EGL/egl.h>
#include <GL/glx.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>
#include <vector>

#include "d3d9core.h"
#include "validation.h"

namespace winsim_impl {
namespace {

struct InteropDevice {
  PublishedObject device;  // holds a reference on the Direct3D device while open
};

struct InteropObject {
  InteropDevice* device = nullptr;
  PublishedObject object;  // holds a reference on the surface while registered
  GLuint name = 0;
  GLenum access = WGL_ACCESS_READ_ONLY_NV;
  bool locked = false;
  const void* context = nullptr;  // the GL context current at registration; compared only
};

// The GL context current on this thread, GLX's or EGL's (Qt on xcb uses one of them). Contexts
// are told apart by identity: the simulation cannot see share groups, so it holds the stricter
// rule that a registration is used in its own context.
const void* currentGLContext() {
  if (GLXContext c = glXGetCurrentContext()) return c;
  EGLContext c = eglGetCurrentContext();
  return c == EGL_NO_CONTEXT ? nullptr : c;
}

bool hasWord(const std::string& list, const char* word) {
  return (" " + list + " ").find(std::string(" ") + word + " ") != std::string::npos;
}

struct Interop {
  std::mutex mutex;  // guards: every field
  std::set<InteropDevice*> devices;
  std::set<InteropObject*> objects;
  std::string extensions = winsim::defaultWGLExtensions();
  // The test seam's hold of the next extension-string query: armed, a caller inside, released.
  bool holdArmed = false;
  bool holding = false;
  std::condition_variable holdChanged;
};

Interop& interop() {
  static Interop* i = new Interop;  // never destroyed: a program may close devices at exit
  return *i;
}

// An injected fault for the call: its value is the error left for GetLastError.
bool fault(const char* call) {
  const HRESULT code = injected(call);
  if (code == S_OK) return false;
  SetLastError(DWORD(code));
  return true;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A call the driver refuses for breaking the extension's rules: reported, then its error set.
BOOL refused(const char* call, const char* rule, const std::string& what, DWORD code) {
  reportViolation("WGL", call, rule, what);
  return fail(code);
}

bool validAccess(GLenum access) {
  return access == WGL_ACCESS_READ_ONLY_NV || access == WGL_ACCESS_READ_WRITE_NV ||
         access == WGL_ACCESS_WRITE_DISCARD_NV;
}

struct GLUpload {
  GLint internalFormat;
  GLenum format;
  GLenum type;
};

bool uploadFormat(DXGI_FORMAT f, GLUpload* out) {
  switch (f) {
    case DXGI_FORMAT_R8_UNORM:
      *out = {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
      return true;
    case DXGI_FORMAT_R8G8_UNORM:
      *out = {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
      return true;
    case DXGI_FORMAT_R16_UNORM:
      *out = {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
      return true;
    case DXGI_FORMAT_R16G16_UNORM:
      *out = {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
      return true;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      *out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
      return true;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      *out = {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
      return true;
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      *out = {GL_RGB8, GL_BGRA, GL_UNSIGNED_BYTE};
      return true;
    default:
      return false;
  }
}

// The surface becomes the texture's image; the caller's GL state is left as it was.
void upload(const InteropObject& o) {
  const TextureStorage& s = *o.object.storage;
  const GpuRead read(s);  // the lock hands the surface to GL after the Direct3D work queued on it
  GLUpload f{};
  if (!uploadFormat(s.desc.Format, &f)) return;
  GLint binding = 0, unpackBuffer = 0, rowLength = 0, alignment = 4, skipRows = 0, skipPixels = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skipRows);
  glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skipPixels);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(s.rowPitch / bytesPerTexel(s.desc.Format)));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glBindTexture(GL_TEXTURE_2D, o.name);
  // Storage is specified once per size and format; later locks only replace the texels, so the
  // driver keeps the texture's storage instead of having it specified anew every frame.
  GLint width = 0, height = 0, internalFormat = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
  if (width == GLint(s.desc.Width) && height == GLint(s.desc.Height) && internalFormat == f.internalFormat)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, f.format, f.type, s.bytes.data());
  else
    glTexImage2D(GL_TEXTURE_2D, 0, f.internalFormat, GLsizei(s.desc.Width), GLsizei(s.desc.Height), 0, f.format,
                 f.type, s.bytes.data());
  glBindTexture(GL_TEXTURE_2D, GLuint(binding));
  glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpackBuffer));
}

// --- the entry points ---

BOOL WINAPI dxSetResourceShareHandle(void* dxObject, HANDLE shareHandle) {
  if (fault("wglDXSetResourceShareHandleNV")) return FALSE;
  PublishedObject o;
  if (!findPublished(dxObject, &o) || !o.storage) return fail(ERROR_INVALID_DATA);
  // Only Direct3D 9 resources take a share handle here, and it must be the resource's own.
  if (o.api != Api::D3D9 || openSharedStorage(shareHandle) != o.storage) return fail(ERROR_INVALID_DATA);
  return TRUE;
}

HANDLE WINAPI dxOpenDevice(void* dxDevice) {
  if (fault("wglDXOpenDeviceNV")) return nullptr;
  PublishedObject d;
  if (!findPublished(dxDevice, &d) || d.storage) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  // The first revision's device table lists Direct3D 9 devices only; the second adds 10 and 11.
  if (d.api == Api::D3D11 && !hasWord(i.extensions, "WGL_NV_DX_interop2")) {
    reportViolation("WGL", "wglDXOpenDeviceNV", "interop2-device",
                    "a Direct3D 11 device opened on a driver without WGL_NV_DX_interop2");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  d.com->AddRef();
  auto* device = new InteropDevice{d};
  i.devices.insert(device);
  return device;
}

BOOL WINAPI dxCloseDevice(HANDLE hDevice) {
  if (fault("wglDXCloseDeviceNV")) return FALSE;
  auto* device = static_cast<InteropDevice*>(hDevice);
  Interop& i = interop();
  {
    std::lock_guard<std::mutex> lock(i.mutex);
    if (!i.devices.count(device)) return fail(ERROR_INVALID_DATA);
    // Objects must be unregistered first; a device closed under them would leave them dangling.
    for (InteropObject* o : i.objects) {
      if (o->device == device)
        return refused("wglDXCloseDeviceNV", "wgl-busy", "objects are still registered on the device", ERROR_BUSY);
    }
    i.devices.erase(device);
  }
  device->device.com->Release();
  delete device;
  return TRUE;
}

HANDLE WINAPI dxRegisterObject(HANDLE hDevice, void* dxObject, GLuint name, GLenum type, GLenum access) {
  if (fault("wglDXRegisterObjectNV")) return nullptr;
  auto* device = static_cast<InteropDevice*>(hDevice);
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  PublishedObject o;
  if (!i.devices.count(device) || !findPublished(dxObject, &o) || !o.storage || o.owner != device->device.owner) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  GLUpload f{};
  // Textures only (no renderbuffers here), of a GL name, from a non-lockable surface GL can take.
  if (type != GL_TEXTURE_2D || !validAccess(access) || o.lockable || !uploadFormat(o.storage->desc.Format, &f) ||
      !glIsTexture(name)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  o.com->AddRef();
  auto* object = new InteropObject{device, o, name, access, false, currentGLContext()};
  i.objects.insert(object);
  return object;
}

BOOL WINAPI dxUnregisterObject(HANDLE hDevice, HANDLE hObject) {
  if (fault("wglDXUnregisterObjectNV")) return FALSE;
  auto* object = static_cast<InteropObject*>(hObject);
  Interop& i = interop();
  {
    std::lock_guard<std::mutex> lock(i.mutex);
    if (!i.objects.count(object) || object->device != hDevice) return fail(ERROR_INVALID_DATA);
    if (object->locked) return refused("wglDXUnregisterObjectNV", "wgl-busy", "the object is still locked", ERROR_BUSY);
    i.objects.erase(object);
  }
  object->object.com->Release();
  delete object;
  return TRUE;
}

BOOL WINAPI dxObjectAccess(HANDLE hObject, GLenum access) {
  if (fault("wglDXObjectAccessNV")) return FALSE;
  auto* object = static_cast<InteropObject*>(hObject);
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  if (!i.objects.count(object) || !validAccess(access)) return fail(ERROR_INVALID_DATA);
  object->access = access;
  return TRUE;
}

// The objects of a lock or unlock, when all are registered on the device and each is in the state
// the call expects (`locked`); else the call's error is set and the result is empty.
std::vector<InteropObject*> objectsFor(Interop& i, HANDLE hDevice, GLint count, HANDLE* hObjects, bool locked,
                                       DWORD stateError) {
  std::vector<InteropObject*> out;
  if (count < 0 || (count && !hObjects)) {
    fail(ERROR_INVALID_DATA);
    return out;
  }
  for (GLint k = 0; k < count; ++k) {
    auto* o = static_cast<InteropObject*>(hObjects[k]);
    if (!i.objects.count(o) || o->device != hDevice || o->locked != locked) {
      const bool stateOnly = i.objects.count(o) && o->device == hDevice;
      const char* call = locked ? "wglDXUnlockObjectsNV" : "wglDXLockObjectsNV";
      if (stateOnly)
        refused(call, locked ? "wgl-not-locked" : "wgl-busy",
                locked ? "an object that is not locked" : "an object that is already locked", stateError);
      else
        refused(call, "wgl-invalid-object", "an object not registered on this interop device", ERROR_INVALID_DATA);
      return {};
    }
    out.push_back(o);
  }
  return out;
}

BOOL WINAPI dxLockObjects(HANDLE hDevice, GLint count, HANDLE* hObjects) {
  if (fault("wglDXLockObjectsNV")) return FALSE;
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  const std::vector<InteropObject*> objects = objectsFor(i, hDevice, count, hObjects, false, ERROR_BUSY);
  if (objects.size() != size_t(std::max(count, 0))) return FALSE;
  const void* current = currentGLContext();
  for (InteropObject* o : objects) {
    if (o->context != current) {
      reportViolation("WGL", "wglDXLockObjectsNV", "lock-context",
                      "an object locked with another GL context current than the one it was registered in");
      return fail(ERROR_INVALID_DATA);
    }
  }
  for (InteropObject* o : objects) {
    o->locked = true;
    if (o->access != WGL_ACCESS_WRITE_DISCARD_NV) upload(*o);
  }
  return TRUE;
}

BOOL WINAPI dxUnlockObjects(HANDLE hDevice, GLint count, HANDLE* hObjects) {
  if (fault("wglDXUnlockObjectsNV")) return FALSE;
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  const std::vector<InteropObject*> objects = objectsFor(i, hDevice, count, hObjects, true, ERROR_NOT_LOCKED);
  if (objects.size() != size_t(std::max(count, 0))) return FALSE;
  for (InteropObject* o : objects) o->locked = false;
  return TRUE;
}

const char* WINAPI getExtensionsString(HDC) {
  // The text lives as long as the extension string is not changed (as a driver's lives forever).
  static thread_local std::string copy;
  Interop& i = interop();
  std::unique_lock<std::mutex> lock(i.mutex);
  if (i.holdArmed) {
    i.holdArmed = false;
    i.holding = true;
    i.holdChanged.notify_all();
    i.holdChanged.wait(lock, [&i] { return !i.holding; });
  }
  copy = i.extensions;
  return copy.c_str();
}

bool interopAvailable() {
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  // Whole words: "WGL_NV_DX_interop2" alone also offers the entry points.
  const std::string padded = " " + i.extensions + " ";
  return padded.find(" WGL_NV_DX_interop ") != std::string::npos ||
         padded.find(" WGL_NV_DX_interop2 ") != std::string::npos;
}

}  // namespace

namespace seam {

void setWGLExtensions(const std::string& extensions) {
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  i.extensions = extensions;
}

void holdNextWGLExtensionQuery() {
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  i.holdArmed = true;
}

void waitForHeldWGLExtensionQuery() {
  Interop& i = interop();
  std::unique_lock<std::mutex> lock(i.mutex);
  i.holdChanged.wait(lock, [&i] { return i.holding; });
}

void releaseWGLExtensionQuery() {
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  i.holdArmed = false;
  i.holding = false;
  i.holdChanged.notify_all();
}

int wglCount(int what) {
  Interop& i = interop();
  std::lock_guard<std::mutex> lock(i.mutex);
  if (what == 0) return int(i.devices.size());
  if (what == 1) return int(i.objects.size());
  int locked = 0;
  for (InteropObject* o : i.objects) locked += o->locked ? 1 : 0;
  return locked;
}

}  // namespace seam
}  // namespace winsim_impl

namespace {
// Entry points of every type are handed out as PROC (through the generic function type, as the
// platform's own headers do).
template <class F>
PROC toProc(F f) {
  return reinterpret_cast<PROC>(reinterpret_cast<void (*)()>(f));
}
}  // namespace

extern "C" {

PROC WINAPI wglGetProcAddress(LPCSTR name) {
  using namespace winsim_impl;
  if (!name) return nullptr;
  if (!std::strcmp(name, "wglGetExtensionsStringARB")) return toProc(&getExtensionsString);
  if (!interopAvailable()) return nullptr;
  struct Entry {
    const char* name;
    PROC proc;
  };
  static const Entry entries[] = {
      {"wglDXSetResourceShareHandleNV", toProc(&dxSetResourceShareHandle)},
      {"wglDXOpenDeviceNV", toProc(&dxOpenDevice)},
      {"wglDXCloseDeviceNV", toProc(&dxCloseDevice)},
      {"wglDXRegisterObjectNV", toProc(&dxRegisterObject)},
      {"wglDXUnregisterObjectNV", toProc(&dxUnregisterObject)},
      {"wglDXObjectAccessNV", toProc(&dxObjectAccess)},
      {"wglDXLockObjectsNV", toProc(&dxLockObjects)},
      {"wglDXUnlockObjectsNV", toProc(&dxUnlockObjects)},
  };
  for (const Entry& e : entries) {
    if (!std::strcmp(name, e.name)) return e.proc;
  }
  return nullptr;
}

// One device context stands for every window here; the interop calls do not look at it.
HDC WINAPI wglGetCurrentDC() { return reinterpret_cast<HDC>(uintptr_t(0x4dc)); }

}
