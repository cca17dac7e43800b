// The ANGLE-like EGL stand-in's core: every EGL 1.5 entry point, forwarded to the system's EGL
// unless the seam makes it fail or an extension of the stand-in answers it; the registries the
// extension files fill; the seam.
#include <dlfcn.h>

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../sim/validation.h"
#include "anglesim.h"

#ifndef OVK_SYSTEM_EGL
#error "OVK_SYSTEM_EGL must name the system's EGL library"
#endif

namespace anglesim {

namespace {

// One planned failure of an entry point. An entry in State::faults never has 0 remaining:
// failCall() erases instead of storing 0, and failing() erases the entry when its count runs out.
struct Fault {
  EGLint error = EGL_SUCCESS;
  int remaining = 0;  // < 0: every call
};

// The extension is looked up when the name is asked for, not when it is registered, so switching
// it off affects the next eglGetProcAddress; a pointer handed out earlier keeps working.
struct ProcEntry {
  std::string extension;
  void (*fn)() = nullptr;
};

struct ClientBufferEntry {
  std::string extension;
  ClientBufferFactory factory;
};

struct State {
  std::mutex mutex;  // guards: everything below
  std::vector<std::string> extensions;  // registered display extensions, in order
  // Lists what is off rather than what is on, so a newly registered extension starts enabled.
  std::set<std::string> disabled;
  std::map<std::string, ProcEntry> procs;
  std::map<EGLenum, ClientBufferEntry> clientBuffers;
  PbufferFactory texturePbuffer;
  std::vector<ShareHandleResolver> resolvers;
  // The key is the address of the Surface itself. Shared ownership lets a call that has looked a
  // surface up finish with it although another thread destroys the handle meanwhile.
  std::map<EGLSurface, std::shared_ptr<Surface>> surfaces;
  std::map<std::string, Fault> faults;
  std::map<std::string, int> delivered;
  std::map<std::string, int> calls;  // every call of each entry point, failed or not
  // A std::set never moves its elements, so the c_str() of an entry stays put while others are
  // added.
  std::set<std::string> extensionStrings;  // every string eglQueryString handed out stays valid
  std::set<EGLint> unbindableConfigs;        // EGL_CONFIG_IDs the seam made non-bindable
};

State& state() {
  // Created on first use, because registrars in other files may run before this file's own
  // initialisers, and never deleted, so calls made by static destructors at exit still find it.
  static State* s = new State;  // used until the process ends
  return *s;
}

// The error this thread's next eglGetError reports instead of the system EGL's (0: none).
thread_local EGLint t_error = 0;

void* systemLibrary() {
  static void* lib = [] {
    // RTLD_LOCAL keeps the library's symbols out of the global lookup, where they would share
    // their names with the entry points defined here. The load is tried once; after a failure the
    // null is kept and the message is not repeated.
    void* h = dlopen(OVK_SYSTEM_EGL, RTLD_NOW | RTLD_LOCAL);
    if (!h) std::fprintf(stderr, "angle stand-in: cannot load %s: %s\n", OVK_SYSTEM_EGL, dlerror());
    return h;
  }();
  return lib;
}

}  // namespace

void* systemProc(const char* name) {
  void* lib = systemLibrary();
  if (!lib || !name) return nullptr;
  // Exported symbols come first, because an EGL older than 1.5 need not answer core function names
  // through eglGetProcAddress.
  if (void* p = dlsym(lib, name)) return p;
  // Taken from the library handle: the eglGetProcAddress defined in this file would count the
  // call, could be made to fail, and itself ends in glProc().
  static auto getProc = reinterpret_cast<__eglMustCastToProperFunctionPointerType (*)(const char*)>(
      dlsym(lib, "eglGetProcAddress"));
  return getProc ? reinterpret_cast<void*>(getProc(name)) : nullptr;
}

void* glProc(const char* name) {
  static auto getProc = reinterpret_cast<__eglMustCastToProperFunctionPointerType (*)(const char*)>(
      systemProc("eglGetProcAddress"));
  // EGL may return a non-null pointer even for a function the context does not support, so a
  // result here does not prove support; callers decide by the GL version where that matters.
  return getProc ? reinterpret_cast<void*>(getProc(name)) : nullptr;
}

bool failing(const char* call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted before any fault is looked up, so callCount() includes the calls that are made to
  // fail.
  ++s.calls[call];
  auto it = s.faults.find(call);
  if (it == s.faults.end()) return false;
  t_error = it->second.error;
  // With failCall(name, error, 2) the first call leaves 1, the second reaches 0 and erases the
  // entry, and the third goes through. A negative count is never decremented and fails until
  // cleared. The error has to be read before this line, since erasing invalidates the iterator.
  if (it->second.remaining > 0 && --it->second.remaining == 0) s.faults.erase(it);
  ++s.delivered[call];
  return true;
}

void setError(EGLint error) { t_error = error; }

void registerDisplayExtension(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.extensions.emplace_back(name);
}

bool extensionEnabled(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A name that was never registered also counts as enabled; only the disabled set is consulted.
  return s.disabled.count(name) == 0;
}

void registerProc(const char* extension, const char* name, void (*fn)()) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A later registration of the same name replaces the earlier one.
  s.procs[name] = ProcEntry{extension, fn};
}

EGLSurface adoptSurface(std::unique_ptr<Surface> surface) {
  if (!surface) return EGL_NO_SURFACE;
  std::shared_ptr<Surface> shared(std::move(surface));
  // The object's address serves as the handle, which makes it unique for as long as the surface
  // lives. It is read here because the move into the table empties the local pointer.
  EGLSurface handle = shared.get();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.surfaces[handle] = std::move(shared);
  return handle;
}

std::shared_ptr<Surface> findSurface(EGLSurface handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.surfaces.find(handle);
  return it != s.surfaces.end() ? it->second : nullptr;
}

int liveSurfaceCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counts table entries: a destroyed surface that a running call still holds is no longer
  // included.
  return int(s.surfaces.size());
}

void registerClientBuffer(const char* extension, EGLenum bufferType, ClientBufferFactory factory) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // There is one factory for each buffer type; registering a type again replaces both its factory
  // and its extension.
  s.clientBuffers[bufferType] = ClientBufferEntry{extension, std::move(factory)};
}

void registerTexturePbuffer(PbufferFactory factory) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.texturePbuffer = std::move(factory);
}

void registerShareHandleResolver(ShareHandleResolver resolver) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.resolvers.push_back(std::move(resolver));
}

bool resolveShareHandle(void* handle, SharedPixels* out) {
  std::vector<ShareHandleResolver> resolvers;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied so that the resolvers run without the lock; one that called extensionEnabled(), for
    // example, would otherwise deadlock on the mutex. They are asked in order of registration and
    // the first to accept the handle wins.
    resolvers = s.resolvers;
  }
  for (const ShareHandleResolver& r : resolvers) {
    if (r(handle, out)) return true;
  }
  return false;
}

EGLint attribute(const EGLint* attribs, EGLint name, EGLint fallback) {
  // Walks name/value pairs, so an EGL_NONE in a value position does not end the list. In
  // {EGL_WIDTH, 64, EGL_HEIGHT, 32, EGL_NONE} a search for EGL_HEIGHT looks at two pairs and
  // returns 32. A null list gives the fallback, and the first of two equal names wins.
  for (const EGLint* a = attribs; a && a[0] != EGL_NONE; a += 2) {
    if (a[0] == name) return a[1];
  }
  return fallback;
}

bool uploadToBoundTexture(const SharedPixels& px) {
  using GetIntegerv = void (*)(GLenum, GLint*);
  using PixelStorei = void (*)(GLenum, GLint);
  using TexImage2D = void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  using BindBuffer = void (*)(GLenum, GLuint);
  using GetString = const GLubyte* (*)(GLenum);
  static const auto getIntegerv = reinterpret_cast<GetIntegerv>(glProc("glGetIntegerv"));
  static const auto pixelStorei = reinterpret_cast<PixelStorei>(glProc("glPixelStorei"));
  static const auto texImage2D = reinterpret_cast<TexImage2D>(glProc("glTexImage2D"));
  static const auto bindBuffer = reinterpret_cast<BindBuffer>(glProc("glBindBuffer"));
  static const auto getString = reinterpret_cast<GetString>(glProc("glGetString"));
  // Must be the system's entry: the eglGetCurrentContext of this file calls refreshAliases(),
  // which calls this function, and the two would recurse.
  auto getCurrentContext = systemEntry<EGLContext (*)()>("eglGetCurrentContext");
  if (!getIntegerv || !pixelStorei || !texImage2D || !getString || !getCurrentContext || !getCurrentContext() ||
      !px.bytes)
    return false;
  GLint bound = 0;
  getIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  // Binding 0 means that no texture object is bound, so there is nothing to alias.
  if (bound == 0) return false;
  const char* version = reinterpret_cast<const char*>(getString(GL_VERSION));
  // OpenGL ES version strings start with "OpenGL ES", desktop ones with the number. "OpenGL ES
  // 3.2" sets es but not es2; a missing string is treated as desktop GL.
  const bool es = version && std::strncmp(version, "OpenGL ES", 9) == 0;
  const bool es2 = es && std::strncmp(version, "OpenGL ES 2.", 12) == 0;
  // BGRA storage: GL_BGRA_EXT on OpenGL ES (EXT_texture_format_BGRA8888), RGBA8 on desktop GL.
  const GLenum format = px.bgra ? GL_BGRA_EXT : GL_RGBA;
  // With unsized formats OpenGL ES wants the internal format to equal the pixel format, so BGRA is
  // named twice there; desktop GL converts from either byte order into RGBA8.
  const GLint internal = es ? GLint(format) : GLint(0x8058 /* GL_RGBA8 */);
  GLint alignment = 4, rowLength = 0, unpackBuffer = 0;
  getIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // Core OpenGL ES 2.0 has neither row lengths nor pixel unpack buffers, and querying them would
  // leave a GL error for the application to find.
  if (!es2) {
    getIntegerv(0x0CF2 /* GL_UNPACK_ROW_LENGTH */, &rowLength);
    getIntegerv(0x88EF /* GL_PIXEL_UNPACK_BUFFER_BINDING */, &unpackBuffer);
    // While an unpack buffer is bound, GL reads the pixel pointer of glTexImage2D as an offset
    // into that buffer, so it is unbound for the upload and bound again at the end.
    if (unpackBuffer && bindBuffer) bindBuffer(0x88EC /* GL_PIXEL_UNPACK_BUFFER */, 0);
  }
  // Rows of 4-byte pixels always fit this alignment. Under an application's setting of 8, a row of
  // 3 pixels (12 bytes) would be read as if it took 16, and the image would shear.
  pixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (!es2 && px.rowPitch % 4 == 0) {
    // GL counts the row length in pixels, the pitch is in bytes: a pitch of 512 gives 128, so a
    // 100-pixel row is followed by 28 skipped ones. A pitch that is no multiple of 4 cannot be
    // expressed this way and takes the other branch.
    pixelStorei(0x0CF2, GLint(px.rowPitch / 4));
    texImage2D(GL_TEXTURE_2D, 0, internal, GLsizei(px.width), GLsizei(px.height), 0, format, GL_UNSIGNED_BYTE,
               px.bytes);
    pixelStorei(0x0CF2, rowLength);
  } else {
    // Without row lengths the rows are repacked tight.
    std::vector<uint8_t> tight(size_t(px.width) * 4 * px.height);
    // Row y moves from byte y * rowPitch to byte y * width * 4: with width 3 and pitch 14, row 2
    // goes from 28 to 24. The casts make the products size_t rather than unsigned.
    for (unsigned y = 0; y < px.height; ++y)
      std::memcpy(tight.data() + size_t(y) * px.width * 4, px.bytes + size_t(y) * px.rowPitch, size_t(px.width) * 4);
    texImage2D(GL_TEXTURE_2D, 0, internal, GLsizei(px.width), GLsizei(px.height), 0, format, GL_UNSIGNED_BYTE,
               tight.data());
  }
  // The unpack state belongs to the application, which shares this context, so what was changed is
  // put back.
  pixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  if (unpackBuffer && bindBuffer) bindBuffer(0x88EC, GLuint(unpackBuffer));
  return true;
}


namespace {

// Textures aliasing a pbuffer's memory (see refreshAliases), with the bytes they last received.
struct Alias {
  // Serves only as an identity to compare with and is never dereferenced. eglDestroySurface drops
  // the alias before it lets go of the surface, so a new surface at the same address cannot match
  // an old alias.
  const Surface* surface = nullptr;
  EGLContext context = EGL_NO_CONTEXT;  // the system EGL's
  GLuint texture = 0;
  // A copy, including keepAlive, so the bytes stay readable for as long as the alias exists, even
  // if the surface goes first.
  SharedPixels pixels;
  // Not covered by the mutex: once the alias is listed, only refreshAliases() touches this, on the
  // thread where the alias's context is current, and a context is current on one thread at a time.
  std::vector<uint8_t> shown;  // the rows as last uploaded, tightly packed
};

struct Aliases {
  std::mutex mutex;  // guards: list, doomed
  std::vector<std::shared_ptr<Alias>> list;
  std::vector<std::pair<EGLContext, GLuint>> doomed;  // textures to delete once their context is current
};
Aliases& aliases() {
  // Never deleted, for the same reason as state(): EGL calls may still arrive during exit.
  static Aliases* a = new Aliases;
  return *a;
}

EGLContext systemCurrentContext() {
  // Bypasses the entry point of this file, so internal questions are not counted, cannot be made
  // to fail and do not start another refresh.
  static const auto fn = systemEntry<EGLContext (*)()>("eglGetCurrentContext");
  return fn ? fn() : EGL_NO_CONTEXT;
}

void snapshot(const SharedPixels& px, std::vector<uint8_t>* out) {
  const size_t row = size_t(px.width) * 4;
  // Only the visible part of each row is kept. Padding between width * 4 and rowPitch is left out,
  // so a change there does not cause an upload.
  out->resize(row * px.height);
  for (unsigned y = 0; y < px.height; ++y) std::memcpy(out->data() + row * y, px.bytes + size_t(y) * px.rowPitch, row);
}

bool sameAsShown(const Alias& a) {
  const size_t row = size_t(a.pixels.width) * 4;
  // A snapshot of another size cannot match, and checking it first keeps memcmp within the stored
  // bytes.
  if (a.shown.size() != row * a.pixels.height) return false;
  for (unsigned y = 0; y < a.pixels.height; ++y)
    if (std::memcmp(a.shown.data() + row * y, a.pixels.bytes + size_t(y) * a.pixels.rowPitch, row) != 0) return false;
  return true;
}

void dropAliases(const Surface* surface) {
  Aliases& a = aliases();
  std::lock_guard<std::mutex> lock(a.mutex);
  // A refresh already running on another thread holds its own reference to the alias and finishes
  // with it; only later refreshes no longer see it.
  a.list.erase(std::remove_if(a.list.begin(), a.list.end(),
                              [surface](const std::shared_ptr<Alias>& x) { return x->surface == surface; }),
               a.list.end());
}

void dropContextAliases(EGLContext context) {
  Aliases& a = aliases();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.list.erase(std::remove_if(a.list.begin(), a.list.end(),
                              [context](const std::shared_ptr<Alias>& x) { return x->context == context; }),
               a.list.end());
  // Queued deletions go too: if a later context received the same handle, the old numbers could
  // name live textures of its own.
  a.doomed.erase(std::remove_if(a.doomed.begin(), a.doomed.end(),
                                [context](const std::pair<EGLContext, GLuint>& d) { return d.first == context; }),
                 a.doomed.end());
}

using DeleteTextures = void (*)(GLsizei, const GLuint*);
DeleteTextures deleteTexturesFn() {
  static const auto fn = reinterpret_cast<DeleteTextures>(glProc("glDeleteTextures"));
  return fn;
}

void addAlias(const Surface* surface, const SharedPixels& pixels) {
  using GetIntegerv = void (*)(GLenum, GLint*);
  static const auto getIntegerv = reinterpret_cast<GetIntegerv>(glProc("glGetIntegerv"));
  GLint bound = 0;
  // eglBindTexImage acts on the texture bound at the time of the call, so this has to run before
  // anything else changes the binding.
  if (getIntegerv) getIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  if (!bound || !pixels.bytes) return;
  auto alias = std::make_shared<Alias>();
  alias->surface = surface;
  alias->context = systemCurrentContext();
  alias->texture = GLuint(bound);
  alias->pixels = pixels;
  // The present bytes are taken as already shown, so the next refresh uploads only if the memory
  // has changed since the bind.
  snapshot(pixels, &alias->shown);
  // Keeps at most one alias per surface: binding to another texture moves the alias there. It
  // comes before the lock below because dropAliases() takes the same non-recursive mutex.
  dropAliases(surface);
  Aliases& a = aliases();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.list.push_back(std::move(alias));
}

}  // namespace

void deleteTexturesOf(EGLContext context, const GLuint* names, int count) {
  if (!names || count < 1) return;
  // Texture names have meaning only within their context or its share group, so they can be
  // deleted at once only while that context is current on this thread.
  if (context != EGL_NO_CONTEXT && context == systemCurrentContext() && deleteTexturesFn()) {
    deleteTexturesFn()(count, names);
    return;
  }
  Aliases& a = aliases();
  std::lock_guard<std::mutex> lock(a.mutex);
  // The names wait here until refreshAliases() finds the context current, or until
  // dropContextAliases() discards them with it. Zeros are left out, as GL ignores them anyway.
  for (int i = 0; i < count; ++i)
    if (names[i]) a.doomed.emplace_back(context, names[i]);
}

void refreshAliases() {
  const EGLContext current = systemCurrentContext();
  if (current == EGL_NO_CONTEXT) return;
  // The work is collected under the lock and done after it is released, so no GL call runs with
  // the mutex held. The shared pointers keep an alias and its pixels alive if another thread drops
  // it in between.
  std::vector<std::shared_ptr<Alias>> mine;
  std::vector<GLuint> doomed;
  {
    Aliases& a = aliases();
    std::lock_guard<std::mutex> lock(a.mutex);
    for (const auto& x : a.list)
      if (x->context == current) mine.push_back(x);
    for (auto it = a.doomed.begin(); it != a.doomed.end();) {
      if (it->first == current) {
        doomed.push_back(it->second);
        it = a.doomed.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Comes before the early return below, so a context that has no aliases still gets its queued
  // deletions.
  if (!doomed.empty() && deleteTexturesFn()) deleteTexturesFn()(GLsizei(doomed.size()), doomed.data());
  if (mine.empty()) return;
  using GetIntegerv = void (*)(GLenum, GLint*);
  using BindTexture = void (*)(GLenum, GLuint);
  static const auto getIntegerv = reinterpret_cast<GetIntegerv>(glProc("glGetIntegerv"));
  static const auto bindTexture = reinterpret_cast<BindTexture>(glProc("glBindTexture"));
  if (!getIntegerv || !bindTexture) return;
  for (const auto& x : mine) {
    // This runs on every query for the current context, so unchanged memory costs a comparison but
    // no upload.
    if (sameAsShown(*x)) continue;
    // The upload works on whatever is bound to the active texture unit; the application's binding
    // is saved and put back so that its next draw does not sample the alias by mistake.
    GLint previous = 0;
    getIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    bindTexture(GL_TEXTURE_2D, x->texture);
    uploadToBoundTexture(x->pixels);
    bindTexture(GL_TEXTURE_2D, GLuint(previous));
    // Without a new snapshot the alias would compare as changed, and be uploaded again, on every
    // later refresh.
    snapshot(x->pixels, &x->shown);
  }
}

namespace seam {

void setExtensionEnabled(const std::string& name, bool enabled) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (enabled) {
    s.disabled.erase(name);
  } else {
    s.disabled.insert(name);
  }
}

void failCall(const std::string& call, EGLint error, int times) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A positive count fails that many calls, a negative one fails every call until cleared, and 0
  // cancels the plan. A new plan replaces the old one; the counts do not add up.
  if (times == 0) {
    s.faults.erase(call);
    return;
  }
  s.faults[call] = Fault{error, times};
}

void setConfigWithoutTextureBinding(EGLint configId) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Takes effect in eglChooseConfig, eglGetConfigAttrib and configBindsAs(). Only reset() undoes
  // it; clearFaults() does not.
  s.unbindableConfigs.insert(configId);
}

void clearFaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.clear();
  // The counters go along with the faults, so faultsDelivered() and callCount() start again from
  // 0.
  s.delivered.clear();
  s.calls.clear();
}

int faultsDelivered(const std::string& call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.delivered.find(call);
  return it == s.delivered.end() ? 0 : it->second;
}

std::vector<std::string> callsReached() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> names;
  // Each name appears once, in the sorted order of the map, including entry points whose calls
  // were made to fail.
  for (const auto& c : s.calls) names.push_back(c.first);
  return names;
}

int callCount(const std::string& call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.calls.find(call);
  return it == s.calls.end() ? 0 : it->second;
}

void reset() {
  // Has to come before the lock, because clearFaults() takes the same mutex itself. Registered
  // extensions, factories and living surfaces are kept: registration runs at load time and would
  // not happen again.
  clearFaults();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.disabled.clear();
  s.unbindableConfigs.clear();
}

}  // namespace seam

namespace {

// Whether the seam took texture binding away from the configuration.
bool seamUnbindable(EGLDisplay dpy, EGLConfig config) {
  static const auto getAttrib = systemEntry<decltype(&::eglGetConfigAttrib)>("eglGetConfigAttrib");
  EGLint id = 0;
  // Uses the system's entry, since the eglGetConfigAttrib of this file calls this function. A
  // configuration whose id cannot be read counts as not marked.
  if (!getAttrib || !getAttrib(dpy, config, EGL_CONFIG_ID, &id)) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.unbindableConfigs.count(id) != 0;
}

bool anyUnbindable() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return !s.unbindableConfigs.empty();
}

// The system EGL's handles are not in the table, so a lookup is enough to tell the two kinds
// apart.
bool ownSurface(EGLSurface surface) { return surface != EGL_NO_SURFACE && findSurface(surface) != nullptr; }

const char* extensionString(EGLDisplay dpy, const char* system) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string text = system ? system : "";
  for (const std::string& e : s.extensions) {
    if (s.disabled.count(e)) continue;
    // Adds a separator only where one is needed: "A B" and "A B " both become "A B C", and an
    // empty system string gets no leading space.
    if (!text.empty() && text.back() != ' ') text += ' ';
    text += e;
  }
  (void)dpy;
  // Equal texts share one entry, so repeated queries return the same pointer and the set grows
  // only when the enabled extensions or the system's string change.
  return s.extensionStrings.insert(text).first->c_str();
}

}  // namespace

}  // namespace anglesim

using namespace anglesim;

// A forwarded entry point: fails when the seam says so, else calls the system EGL's.
#define ANGLESIM_FORWARD(R, name, failure, params, args)                             \
  extern "C" EGLAPI R EGLAPIENTRY name params {                                      \
    static const auto fn = systemEntry<decltype(&::name)>(#name);                         \
    if (failing(#name)) return failure;                                              \
    if (!fn) {                                                                       \
      setError(EGL_NOT_INITIALIZED);                                                 \
      return failure;                                                                \
    }                                                                                \
    setError(0);                                                                     \
    return fn args;                                                                  \
  }

// A call on a surface of the stand-in that the system EGL must not see.
#define ANGLESIM_NOT_FOR_OWN(surface, failure) \
  if (ownSurface(surface)) {                   \
    setError(EGL_BAD_SURFACE);                 \
    return failure;                            \
  }

namespace {
// The system EGL's answer, or `failure` with EGL_NOT_INITIALIZED when it has no such entry point.
template <class Fn, class R, class... Args>
R toSystem(Fn fn, R failure, Args... args) {
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return failure;
  }
  return fn(args...);
}
}  // namespace

// In every function made by this macro the seam is asked before the missing-entry check, so a call
// is counted even when the system EGL lacks it. The thread's error is cleared just before
// forwarding, which leaves eglGetError to report the system's result.
ANGLESIM_FORWARD(EGLContext, eglCreateContext, EGL_NO_CONTEXT,
                 (EGLDisplay dpy, EGLConfig config, EGLContext share, const EGLint* attribs),
                 (dpy, config, share, attribs))
ANGLESIM_FORWARD(EGLSurface, eglCreatePixmapSurface, EGL_NO_SURFACE,
                 (EGLDisplay dpy, EGLConfig config, EGLNativePixmapType pixmap, const EGLint* attribs),
                 (dpy, config, pixmap, attribs))
ANGLESIM_FORWARD(EGLSurface, eglCreateWindowSurface, EGL_NO_SURFACE,
                 (EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win, const EGLint* attribs),
                 (dpy, config, win, attribs))
extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
  static const auto fn = systemEntry<decltype(&::eglDestroyContext)>("eglDestroyContext");
  if (failing("eglDestroyContext")) return EGL_FALSE;
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return EGL_FALSE;
  }
  setError(0);
  // Its textures go with it: no alias may outlive it (a later context could get its handle).
  dropContextAliases(ctx);
  return fn(dpy, ctx);
}
ANGLESIM_FORWARD(EGLBoolean, eglGetConfigs, EGL_FALSE,
                 (EGLDisplay dpy, EGLConfig* configs, EGLint size, EGLint* count), (dpy, configs, size, count))
ANGLESIM_FORWARD(EGLDisplay, eglGetCurrentDisplay, EGL_NO_DISPLAY, (void), ())
ANGLESIM_FORWARD(EGLSurface, eglGetCurrentSurface, EGL_NO_SURFACE, (EGLint readdraw), (readdraw))
ANGLESIM_FORWARD(EGLDisplay, eglGetDisplay, EGL_NO_DISPLAY, (EGLNativeDisplayType id), (id))
ANGLESIM_FORWARD(EGLBoolean, eglInitialize, EGL_FALSE, (EGLDisplay dpy, EGLint* major, EGLint* minor),
                 (dpy, major, minor))
ANGLESIM_FORWARD(EGLBoolean, eglQueryContext, EGL_FALSE,
                 (EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value), (dpy, ctx, attribute, value))
ANGLESIM_FORWARD(EGLBoolean, eglTerminate, EGL_FALSE, (EGLDisplay dpy), (dpy))
ANGLESIM_FORWARD(EGLBoolean, eglWaitGL, EGL_FALSE, (void), ())
ANGLESIM_FORWARD(EGLBoolean, eglWaitNative, EGL_FALSE, (EGLint engine), (engine))
ANGLESIM_FORWARD(EGLBoolean, eglSwapInterval, EGL_FALSE, (EGLDisplay dpy, EGLint interval), (dpy, interval))
ANGLESIM_FORWARD(EGLBoolean, eglBindAPI, EGL_FALSE, (EGLenum api), (api))
ANGLESIM_FORWARD(EGLenum, eglQueryAPI, EGLenum(EGL_NONE), (void), ())
ANGLESIM_FORWARD(EGLBoolean, eglReleaseThread, EGL_FALSE, (void), ())
ANGLESIM_FORWARD(EGLBoolean, eglWaitClient, EGL_FALSE, (void), ())
extern "C" EGLAPI EGLContext EGLAPIENTRY eglGetCurrentContext(void) {
  static const auto fn = systemEntry<decltype(&::eglGetCurrentContext)>("eglGetCurrentContext");
  if (failing("eglGetCurrentContext")) return EGL_NO_CONTEXT;
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return EGL_NO_CONTEXT;
  }
  setError(0);
  // Qt asks before every draw whether its context is current: textures bound to pbuffers show the
  // Direct3D memory as it is now.
  refreshAliases();
  return fn();
}
ANGLESIM_FORWARD(EGLSync, eglCreateSync, EGL_NO_SYNC, (EGLDisplay dpy, EGLenum type, const EGLAttrib* attribs),
                 (dpy, type, attribs))
ANGLESIM_FORWARD(EGLBoolean, eglDestroySync, EGL_FALSE, (EGLDisplay dpy, EGLSync sync), (dpy, sync))
ANGLESIM_FORWARD(EGLint, eglClientWaitSync, EGLint(EGL_FALSE),
                 (EGLDisplay dpy, EGLSync sync, EGLint flags, EGLTime timeout), (dpy, sync, flags, timeout))
ANGLESIM_FORWARD(EGLBoolean, eglGetSyncAttrib, EGL_FALSE,
                 (EGLDisplay dpy, EGLSync sync, EGLint attribute, EGLAttrib* value), (dpy, sync, attribute, value))
ANGLESIM_FORWARD(EGLImage, eglCreateImage, EGL_NO_IMAGE,
                 (EGLDisplay dpy, EGLContext ctx, EGLenum target, EGLClientBuffer buffer, const EGLAttrib* attribs),
                 (dpy, ctx, target, buffer, attribs))
ANGLESIM_FORWARD(EGLBoolean, eglDestroyImage, EGL_FALSE, (EGLDisplay dpy, EGLImage image), (dpy, image))
ANGLESIM_FORWARD(EGLDisplay, eglGetPlatformDisplay, EGL_NO_DISPLAY,
                 (EGLenum platform, void* native, const EGLAttrib* attribs), (platform, native, attribs))
ANGLESIM_FORWARD(EGLSurface, eglCreatePlatformWindowSurface, EGL_NO_SURFACE,
                 (EGLDisplay dpy, EGLConfig config, void* win, const EGLAttrib* attribs), (dpy, config, win, attribs))
ANGLESIM_FORWARD(EGLSurface, eglCreatePlatformPixmapSurface, EGL_NO_SURFACE,
                 (EGLDisplay dpy, EGLConfig config, void* pixmap, const EGLAttrib* attribs),
                 (dpy, config, pixmap, attribs))
ANGLESIM_FORWARD(EGLBoolean, eglWaitSync, EGL_FALSE, (EGLDisplay dpy, EGLSync sync, EGLint flags),
                 (dpy, sync, flags))

// ---- entry points the stand-in widens ----

extern "C" EGLAPI EGLint EGLAPIENTRY eglGetError(void) {
  if (const EGLint e = t_error) {
    t_error = 0;
    return e;
  }
  static const auto fn = systemEntry<decltype(&::eglGetError)>("eglGetError");
  return fn ? fn() : EGLint(EGL_NOT_INITIALIZED);
}

extern "C" EGLAPI const char* EGLAPIENTRY eglQueryString(EGLDisplay dpy, EGLint name) {
  static const auto fn = systemEntry<decltype(&::eglQueryString)>("eglQueryString");
  if (failing("eglQueryString")) return nullptr;
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return nullptr;
  }
  setError(0);
  const char* text = fn(dpy, name);
  // Only the extension string of a real display is widened. A query with EGL_NO_DISPLAY asks for
  // client extensions, to which the registered display extensions do not belong.
  if (name != EGL_EXTENSIONS || dpy == EGL_NO_DISPLAY || !text) return text;
  return extensionString(dpy, text);
}

namespace {
// The stand-in's own core entry points, which eglGetProcAddress hands out for their names.
#define ANGLESIM_OWN(name) {#name, reinterpret_cast<void (*)()>(&::name)},
const std::map<std::string, void (*)()>& ownCoreProcs() {
  static const std::map<std::string, void (*)()> procs = {
      ANGLESIM_OWN(eglChooseConfig) ANGLESIM_OWN(eglCopyBuffers) ANGLESIM_OWN(eglCreateContext)
      ANGLESIM_OWN(eglCreatePbufferSurface) ANGLESIM_OWN(eglCreatePixmapSurface)
      ANGLESIM_OWN(eglCreateWindowSurface) ANGLESIM_OWN(eglDestroyContext) ANGLESIM_OWN(eglDestroySurface)
      ANGLESIM_OWN(eglGetConfigAttrib) ANGLESIM_OWN(eglGetConfigs) ANGLESIM_OWN(eglGetCurrentDisplay)
      ANGLESIM_OWN(eglGetCurrentSurface) ANGLESIM_OWN(eglGetDisplay) ANGLESIM_OWN(eglGetError)
      ANGLESIM_OWN(eglInitialize) ANGLESIM_OWN(eglMakeCurrent) ANGLESIM_OWN(eglQueryContext)
      ANGLESIM_OWN(eglQueryString) ANGLESIM_OWN(eglQuerySurface) ANGLESIM_OWN(eglSwapBuffers)
      ANGLESIM_OWN(eglTerminate) ANGLESIM_OWN(eglWaitGL) ANGLESIM_OWN(eglWaitNative)
      ANGLESIM_OWN(eglBindTexImage) ANGLESIM_OWN(eglReleaseTexImage) ANGLESIM_OWN(eglSurfaceAttrib)
      ANGLESIM_OWN(eglSwapInterval) ANGLESIM_OWN(eglBindAPI) ANGLESIM_OWN(eglQueryAPI)
      ANGLESIM_OWN(eglCreatePbufferFromClientBuffer) ANGLESIM_OWN(eglReleaseThread) ANGLESIM_OWN(eglWaitClient)
      ANGLESIM_OWN(eglGetCurrentContext) ANGLESIM_OWN(eglCreateSync) ANGLESIM_OWN(eglDestroySync)
      ANGLESIM_OWN(eglClientWaitSync) ANGLESIM_OWN(eglGetSyncAttrib) ANGLESIM_OWN(eglCreateImage)
      ANGLESIM_OWN(eglDestroyImage) ANGLESIM_OWN(eglGetPlatformDisplay) ANGLESIM_OWN(eglCreatePlatformWindowSurface)
      ANGLESIM_OWN(eglCreatePlatformPixmapSurface) ANGLESIM_OWN(eglWaitSync)};
  return procs;
}
#undef ANGLESIM_OWN
}  // namespace

extern "C" EGLAPI __eglMustCastToProperFunctionPointerType EGLAPIENTRY eglGetProcAddress(const char* name) {
  if (failing("eglGetProcAddress") || !name) return nullptr;
  setError(0);
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.procs.find(name);
    // A registered name is settled here even when its extension is off: null is returned instead
    // of falling through, so a function of the same name in the system EGL cannot show up in its
    // place.
    if (it != s.procs.end()) return s.disabled.count(it->second.extension) ? nullptr : it->second.fn;
  }
  auto own = ownCoreProcs().find(name);
  if (own != ownCoreProcs().end()) return own->second;
  // What remains are GL functions and the system's own extensions. They go out as the system's
  // addresses, so calls through them are not seen by the seam.
  return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(glProc(name));
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay dpy, const EGLint* attribs, EGLConfig* configs,
                                                         EGLint size, EGLint* count) {
  static const auto fn = systemEntry<decltype(&::eglChooseConfig)>("eglChooseConfig");
  if (failing("eglChooseConfig")) return EGL_FALSE;
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return EGL_FALSE;
  }
  setError(0);
  // The system's configurations say truthfully which bind to textures: a choice that asks for it
  // gets only those, one that does not may get any.
  bool asksBinding = false;
  std::vector<EGLint> list;
  for (const EGLint* a = attribs; a && a[0] != EGL_NONE; a += 2) {
    // Only an explicit EGL_TRUE counts as asking; EGL_DONT_CARE and EGL_FALSE leave the choice
    // unfiltered.
    if ((a[0] == EGL_BIND_TO_TEXTURE_RGBA || a[0] == EGL_BIND_TO_TEXTURE_RGB) && a[1] == EGL_TRUE) asksBinding = true;
    list.push_back(a[0]);
    list.push_back(a[1]);
  }
  list.push_back(EGL_NONE);
  if (!asksBinding || !anyUnbindable() || !configs) return fn(dpy, attribs, configs, size, count);
  // Configurations the seam made non-bindable leave such a choice, the order of the rest kept.
  EGLint total = 0;
  // First the number of matches, then all of them. Fetching only `size` could lose valid answers:
  // with size 1 and the first match marked, one fetched configuration would leave none, while
  // fetching all finds the second.
  if (!fn(dpy, list.data(), nullptr, 0, &total)) return EGL_FALSE;
  // At least one element, because data() of an empty vector may be null, and a null array would
  // turn the next call into another count query.
  std::vector<EGLConfig> all(size_t(std::max<EGLint>(total, 1)));
  if (!fn(dpy, list.data(), all.data(), total, &total)) return EGL_FALSE;
  EGLint kept = 0;
  // Stops once the caller's array is full, so *count is the number written, never more than
  // `size`.
  for (EGLint i = 0; i < total && kept < size; ++i)
    if (!seamUnbindable(dpy, all[size_t(i)])) configs[kept++] = all[size_t(i)];
  if (count) *count = kept;
  return EGL_TRUE;
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute,
                                                            EGLint* value) {
  static const auto fn = systemEntry<decltype(&::eglGetConfigAttrib)>("eglGetConfigAttrib");
  if (failing("eglGetConfigAttrib")) return EGL_FALSE;
  if (!fn) {
    setError(EGL_NOT_INITIALIZED);
    return EGL_FALSE;
  }
  setError(0);
  // Gives the same answer as the filter in eglChooseConfig, so an application that checks
  // attributes itself also sees the marked configuration as non-bindable. A null `value` is left
  // for the system EGL to judge.
  if ((attribute == EGL_BIND_TO_TEXTURE_RGBA || attribute == EGL_BIND_TO_TEXTURE_RGB) && value &&
      seamUnbindable(dpy, config)) {
    *value = EGL_FALSE;
    return EGL_TRUE;
  }
  return fn(dpy, config, attribute, value);
}

namespace {
// A pbuffer to be bound as a texture needs a configuration that binds in that format: without it
// EGL refuses the surface (EGL_BAD_ATTRIBUTE) and the bind could never succeed.
bool configBindsAs(EGLDisplay dpy, EGLConfig config, const EGLint* attribs, const char* call) {
  const EGLint format = attribute(attribs, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE);
  // A surface that names no texture format is not meant for binding, so any configuration will do.
  if (format == EGL_NO_TEXTURE) return true;
  static const auto getAttrib = systemEntry<decltype(&::eglGetConfigAttrib)>("eglGetConfigAttrib");
  // Every format other than EGL_TEXTURE_RGB is held to the RGBA attribute.
  const EGLint needed = format == EGL_TEXTURE_RGB ? EGL_BIND_TO_TEXTURE_RGB : EGL_BIND_TO_TEXTURE_RGBA;
  EGLint binds = EGL_FALSE;
  // The system's real answer and the seam both have to agree; a failed query counts as not
  // bindable.
  if (getAttrib && getAttrib(dpy, config, needed, &binds) && binds == EGL_TRUE && !seamUnbindable(dpy, config))
    return true;
  // The misuse is reported under the calling entry point's name as well as through the EGL error,
  // so it is noticed even if the application ignores the failed call.
  winsim_impl::reportViolation("EGL", call, "pbuffer-bind-config",
                               std::string("the configuration does not have ") +
                                   (needed == EGL_BIND_TO_TEXTURE_RGB ? "EGL_BIND_TO_TEXTURE_RGB" : "EGL_BIND_TO_TEXTURE_RGBA") +
                                   " for the pbuffer's EGL_TEXTURE_FORMAT");
  setError(EGL_BAD_ATTRIBUTE);
  return false;
}
}  // namespace

extern "C" EGLAPI EGLSurface EGLAPIENTRY eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config,
                                                                 const EGLint* attribs) {
  static const auto fn = systemEntry<decltype(&::eglCreatePbufferSurface)>("eglCreatePbufferSurface");
  if (failing("eglCreatePbufferSurface")) return EGL_NO_SURFACE;
  setError(0);
  if (attribute(attribs, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE) != EGL_NO_TEXTURE) {
    PbufferFactory factory;
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      // Copied out because the factory and adoptSurface() run after the lock is released;
      // adoptSurface() takes the same mutex.
      factory = s.texturePbuffer;
    }
    if (factory) {
      if (!configBindsAs(dpy, config, attribs, "eglCreatePbufferSurface")) return EGL_NO_SURFACE;
      std::unique_ptr<Surface> surface = factory(dpy, config, attribs);
      // On null the error that the factory set is left in place for eglGetError. With no factory
      // registered at all, the request falls through to the system EGL.
      return surface ? adoptSurface(std::move(surface)) : EGL_NO_SURFACE;
    }
  }
  return toSystem(fn, EGL_NO_SURFACE, dpy, config, attribs);
}

extern "C" EGLAPI EGLSurface EGLAPIENTRY eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum type,
                                                                          EGLClientBuffer buffer, EGLConfig config,
                                                                          const EGLint* attribs) {
  static const auto fn = systemEntry<decltype(&::eglCreatePbufferFromClientBuffer)>("eglCreatePbufferFromClientBuffer");
  if (failing("eglCreatePbufferFromClientBuffer")) return EGL_NO_SURFACE;
  setError(0);
  ClientBufferFactory factory;
  // Kept apart because the two cases end differently: an unknown buffer type goes to the system
  // EGL, while a known one whose extension is off is refused here with EGL_BAD_PARAMETER, as if it
  // were not supported.
  bool known = false, enabled = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.clientBuffers.find(type);
    if (it != s.clientBuffers.end()) {
      known = true;
      enabled = s.disabled.count(it->second.extension) == 0;
      factory = it->second.factory;
    }
  }
  if (known) {
    if (!enabled) {
      setError(EGL_BAD_PARAMETER);
      return EGL_NO_SURFACE;
    }
    if (!configBindsAs(dpy, config, attribs, "eglCreatePbufferFromClientBuffer")) return EGL_NO_SURFACE;
    std::unique_ptr<Surface> surface = factory(dpy, buffer, config, attribs);
    return surface ? adoptSurface(std::move(surface)) : EGL_NO_SURFACE;
  }
  return toSystem(fn, EGL_NO_SURFACE, dpy, type, buffer, config, attribs);
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
  static const auto fn = systemEntry<decltype(&::eglDestroySurface)>("eglDestroySurface");
  if (failing("eglDestroySurface")) return EGL_FALSE;
  setError(0);
  std::shared_ptr<Surface> own;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.surfaces.find(surface);
    if (it != s.surfaces.end()) {
      // Moved out of the table so that the surface's destructor runs after the mutex is released
      // and may itself call functions that lock it.
      own = std::move(it->second);
      s.surfaces.erase(it);
    }
  }
  if (own) {
    // Done while `own` still holds the surface: aliases are matched by address, and once the
    // memory is freed a new surface could be given the same one.
    dropAliases(own.get());
    return EGL_TRUE;  // released here, outside the lock
  }
  return toSystem(fn, EGLBoolean(EGL_FALSE), dpy, surface);
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
  static const auto fn = systemEntry<decltype(&::eglBindTexImage)>("eglBindTexImage");
  if (failing("eglBindTexImage")) return EGL_FALSE;
  setError(0);
  if (std::shared_ptr<Surface> own = findSurface(surface)) {
    const EGLBoolean bound = own->bindTexImage(buffer);
    // The alias is made only after a successful bind and only for a surface with memory behind it.
    // The pixels are copied into the alias, so it does not depend on the surface's own record
    // afterwards.
    if (bound && own->sharedPixels()) addAlias(own.get(), *own->sharedPixels());
    return bound;
  }
  return toSystem(fn, EGLBoolean(EGL_FALSE), dpy, surface, buffer);
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
  static const auto fn = systemEntry<decltype(&::eglReleaseTexImage)>("eglReleaseTexImage");
  if (failing("eglReleaseTexImage")) return EGL_FALSE;
  setError(0);
  if (std::shared_ptr<Surface> own = findSurface(surface)) {
    // Dropped first, so no later refresh uploads into a texture that the surface has given up.
    dropAliases(own.get());
    return own->releaseTexImage(buffer);
  }
  return toSystem(fn, EGLBoolean(EGL_FALSE), dpy, surface, buffer);
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute,
                                                         EGLint* value) {
  static const auto fn = systemEntry<decltype(&::eglQuerySurface)>("eglQuerySurface");
  if (failing("eglQuerySurface")) return EGL_FALSE;
  setError(0);
  if (std::shared_ptr<Surface> own = findSurface(surface)) return own->query(attribute, value);
  return toSystem(fn, EGLBoolean(EGL_FALSE), dpy, surface, attribute, value);
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read,
                                                        EGLContext ctx) {
  static const auto fn = systemEntry<decltype(&::eglMakeCurrent)>("eglMakeCurrent");
  if (failing("eglMakeCurrent")) return EGL_FALSE;
  setError(0);
  // The stand-in's pbuffers are texture images only; nothing draws into them.
  ANGLESIM_NOT_FOR_OWN(draw, EGL_FALSE)
  ANGLESIM_NOT_FOR_OWN(read, EGL_FALSE)
  const EGLBoolean made = toSystem(fn, EGLBoolean(EGL_FALSE), dpy, draw, read, ctx);
  // Has to follow the switch, because uploads and queued deletions need the new context to be
  // current. After a release there is no context and refreshAliases() returns at once.
  if (made) refreshAliases();
  return made;
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglSwapBuffers(EGLDisplay dpy, EGLSurface surface) {
  static const auto fn = systemEntry<decltype(&::eglSwapBuffers)>("eglSwapBuffers");
  if (failing("eglSwapBuffers")) return EGL_FALSE;
  setError(0);
  // The handle is a pointer that the system EGL did not issue, so the call is answered with
  // EGL_BAD_SURFACE here and not passed on.
  ANGLESIM_NOT_FOR_OWN(surface, EGL_FALSE)
  return fn ? fn(dpy, surface) : EGL_FALSE;
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglCopyBuffers(EGLDisplay dpy, EGLSurface surface,
                                                        EGLNativePixmapType target) {
  static const auto fn = systemEntry<decltype(&::eglCopyBuffers)>("eglCopyBuffers");
  if (failing("eglCopyBuffers")) return EGL_FALSE;
  setError(0);
  ANGLESIM_NOT_FOR_OWN(surface, EGL_FALSE)
  return fn ? fn(dpy, surface, target) : EGL_FALSE;
}

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglSurfaceAttrib(EGLDisplay dpy, EGLSurface surface, EGLint attribute,
                                                          EGLint value) {
  static const auto fn = systemEntry<decltype(&::eglSurfaceAttrib)>("eglSurfaceAttrib");
  if (failing("eglSurfaceAttrib")) return EGL_FALSE;
  setError(0);
  if (ownSurface(surface)) return EGL_TRUE;  // nothing of a texture image to change
  return fn ? fn(dpy, surface, attribute, value) : EGL_FALSE;
}
