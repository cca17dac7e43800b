/*
 * Deletes GL names only where they belong, and holds on to release calls that failed. Makers adopt
 * the current context, generate a name and record it in a list per kind; release takes it off the
 * list and either deletes it at once or queues it in a locked, process-wide registry. The makers
 * and releaseAll run collect, which deletes the queued names that belong to the current context or
 * its group on this thread. The second half is independent of this: it stores callbacks that
 * returned false, runs them again on retry and counts them across holders.
 */
#include "globjectowner.h"

#include <QObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <map>
#include <mutex>

namespace ovk {
namespace interop {

namespace {

// A name handed over to the context (framebuffers) or share group (the rest) it belongs to.
struct Pending {
  int kind;
  uint64_t ownerId;  // context id for framebuffers, else group id
  // The thread the owner recorded when it adopted its context; collect leaves the name queued on
  // any other thread, even when the same group is current there.
  std::thread::id thread;
  GLuint name;
};

struct Registry {
  std::mutex mutex;  // guards: everything below
  // Contexts and groups draw from one counter, so their ids never coincide: a first context may
  // get 1 and its group 2. The destroyed handler can therefore drop pending names by ownerId
  // alone, without looking at the kind.
  uint64_t nextId = 0;
  std::map<const QObject*, uint64_t> ids;  // contexts and groups seen, until destroyed
  std::vector<Pending> pending;
};

Registry& registry() {
  static Registry* r = new Registry;  // contexts may be destroyed during static destruction
  return *r;
}

// The id of a context or group, made at first sight and forgotten (with what was handed to it,
// which its destruction deletes) when it is destroyed.
uint64_t idOf(QObject* object) {
  if (!object) return 0;
  Registry& r = registry();
  // The mutex is not recursive, so idOf must not be called with it held.
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.ids.find(object);
  if (it != r.ids.end()) return it->second;
  const uint64_t id = ++r.nextId;
  r.ids.emplace(object, id);
  // Direct: runs in the destroying thread, before the address can be reused.
  QObject::connect(object, &QObject::destroyed, [object, id] {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.ids.erase(object);
    reg.pending.erase(std::remove_if(reg.pending.begin(), reg.pending.end(),
                                     [id](const Pending& p) { return p.ownerId == id; }),
                      reg.pending.end());
  });
  return id;
}

// These values must match GLObjectOwner::Kind, because release passes its Kind on as a plain int.
// Reordering one without the other would, for example, delete a buffer as a texture.
constexpr int kTexture = 0, kBuffer = 1, kFramebuffer = 2, kProgram = 3;

void deleteNow(QOpenGLFunctions* f, int kind, GLuint name) {
  switch (kind) {
    case kTexture: f->glDeleteTextures(1, &name); break;
    case kBuffer: f->glDeleteBuffers(1, &name); break;
    case kFramebuffer: f->glDeleteFramebuffers(1, &name); break;
    case kProgram: f->glDeleteProgram(name); break;
    default: break;
  }
}

}  // namespace

GLObjectOwner::~GLObjectOwner() { releaseAll(); }

bool GLObjectOwner::ownsCurrentContext() const {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  if (!c) return false;
  return contextId_ == 0 || (idOf(c) == contextId_ && std::this_thread::get_id() == thread_);
}

bool GLObjectOwner::sharesCurrentContext() const {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  if (!c) return false;
  return contextId_ == 0 || (idOf(c->shareGroup()) == groupId_ && std::this_thread::get_id() == thread_);
}

// An owner that holds nothing moves to the current context, while one that holds names stays with
// its own. With a texture made in context 1 it refuses context 3, even in the same group; once
// that texture is released it adopts 3.
bool GLObjectOwner::adoptCurrent() {
  collect();
  QOpenGLContext* c = QOpenGLContext::currentContext();
  if (!c || !c->functions()) return false;
  if (!holdsObjects()) {
    contextId_ = idOf(c);
    groupId_ = idOf(c->shareGroup());
    thread_ = std::this_thread::get_id();
    return true;
  }
  return ownsCurrentContext();
}

std::vector<GLuint>& GLObjectOwner::list(Kind kind) {
  switch (kind) {
    case Texture: return textures_;
    case Buffer: return buffers_;
    case Framebuffer: return framebuffers_;
    case Program: break;
  }
  return programs_;
}

void GLObjectOwner::take(Kind kind, GLuint name) {
  // Zero must stay out of the lists: release ignores it without erasing it, so the loops in
  // releaseAll would never end.
  if (name) list(kind).push_back(name);
}

GLuint GLObjectOwner::genTexture() {
  GLuint name = 0;
  return genTextures(1, &name) ? name : 0;
}

bool GLObjectOwner::genTextures(int n, GLuint* names) {
  if (n < 1 || !names || !adoptCurrent()) return false;
  QOpenGLContext::currentContext()->functions()->glGenTextures(n, names);
  // Recorded before the check below, so after a partial failure the nonzero names are still owned
  // and get released later.
  for (int i = 0; i < n; ++i) take(Texture, names[i]);
  return std::all_of(names, names + n, [](GLuint t) { return t != 0; });
}

GLuint GLObjectOwner::genBuffer() {
  if (!adoptCurrent()) return 0;
  GLuint name = 0;
  QOpenGLContext::currentContext()->functions()->glGenBuffers(1, &name);
  take(Buffer, name);
  return name;
}

GLuint GLObjectOwner::genFramebuffer() {
  if (!adoptCurrent()) return 0;
  GLuint name = 0;
  QOpenGLContext::currentContext()->functions()->glGenFramebuffers(1, &name);
  take(Framebuffer, name);
  return name;
}

GLuint GLObjectOwner::createProgram() {
  if (!adoptCurrent()) return 0;
  const GLuint name = QOpenGLContext::currentContext()->functions()->glCreateProgram();
  take(Program, name);
  return name;
}

void GLObjectOwner::release(Kind kind, GLuint name) {
  std::vector<GLuint>& names = list(kind);
  auto it = std::find(names.begin(), names.end(), name);
  if (!name || it == names.end()) return;
  names.erase(it);
  // Settled before the registry is locked, because both checks call idOf, which takes the same
  // mutex.
  const bool here = kind == Framebuffer ? ownsCurrentContext() : sharesCurrentContext();
  if (here) {
    deleteNow(QOpenGLContext::currentContext()->functions(), kind, name);
  } else {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t ownerId = kind == Framebuffer ? contextId_ : groupId_;
    // A context or group already destroyed took its names with it.
    bool alive = false;
    for (const auto& entry : r.ids) alive = alive || entry.second == ownerId;
    if (alive) r.pending.push_back(Pending{kind, ownerId, thread_, name});
  }
  // Comes last because queueing needs the ids; clearing them lets the next maker adopt a different
  // context.
  if (!holdsObjects()) contextId_ = groupId_ = 0;
}

void GLObjectOwner::deleteTexture(GLuint name) { release(Texture, name); }
void GLObjectOwner::deleteBuffer(GLuint name) { release(Buffer, name); }
void GLObjectOwner::deleteFramebuffer(GLuint name) { release(Framebuffer, name); }
void GLObjectOwner::deleteProgram(GLuint name) { release(Program, name); }

void GLObjectOwner::releaseAll() {
  // Framebuffers first: they may hold the textures.
  while (!framebuffers_.empty()) release(Framebuffer, framebuffers_.back());
  while (!programs_.empty()) release(Program, programs_.back());
  while (!buffers_.empty()) release(Buffer, buffers_.back());
  while (!textures_.empty()) release(Texture, textures_.back());
  collect();
}

void GLObjectOwner::collect() {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  QOpenGLFunctions* f = c ? c->functions() : nullptr;
  if (!f) return;
  const uint64_t context = idOf(c);
  const uint64_t group = idOf(c->shareGroup());
  const std::thread::id thread = std::this_thread::get_id();
  std::vector<Pending> due;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto here = [&](const Pending& p) {
      return p.thread == thread && p.ownerId == (p.kind == kFramebuffer ? context : group);
    };
    for (const Pending& p : r.pending)
      if (here(p)) due.push_back(p);
    // The same predicate under the same lock as the copy above, so each name copied to due leaves
    // the queue and no other thread can pick it up as well.
    r.pending.erase(std::remove_if(r.pending.begin(), r.pending.end(), here), r.pending.end());
  }
  // Outside the lock: GL calls.
  for (const Pending& p : due) deleteNow(f, p.kind, p.name);
}

int GLObjectOwner::pendingCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return int(r.pending.size());
}

}  // namespace interop
}  // namespace ovk

#include <atomic>

#include <orkabasekits/log4z.h>

namespace ovk {
namespace interop {

namespace {
std::atomic<int> g_keptReleases{0};
}  // namespace

KeptReleases::~KeptReleases() {
  retry();
  if (!kept_.empty())
    LOGFMTE("%d release call(s) still failing at teardown, first: %s - this: %p", int(kept_.size()), kept_[0].what,
            static_cast<void*>(this));
}

void KeptReleases::attempt(const char* what, std::function<bool()> release) {
  if (!release || release()) return;
  LOGFMTW("%s failed; the object is kept and released later - this: %p", what, static_cast<void*>(this));
  // Only the pointer is stored, so the text behind what must outlive this entry; string literals
  // do.
  kept_.push_back(Kept{what, std::move(release)});
  ++g_keptReleases;
}

// A callback must not call attempt on this same holder, since growing kept_ would invalidate the
// iterator.
void KeptReleases::retry() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->release()) {
      it = kept_.erase(it);
      --g_keptReleases;
    } else {
      ++it;
    }
  }
}

int KeptReleases::outstanding() { return g_keptReleases.load(); }

}  // namespace interop
}  // namespace ovk
