#pragma once
// The one owner of an interop resource's GL objects. Every texture, buffer, program and framebuffer
// a resource makes is made through its owner and released through it, so that a name is only ever
// deleted in the GL context it belongs to:
//   - textures, buffers, programs and shaders belong to the share group they were made in (the key
//     the engine gives each resource: share group and thread);
//   - framebuffers are containers, which GL never shares: they belong to the one context that made
//     them, even when other contexts of its group are current.
// Released while the owning context (group) is not current, the names are handed to it: they are
// deleted the next time an owner finds that context (group) current on its thread, and forgotten
// when the context (group) is destroyed, which deletes them with it. Deleting them in whatever
// context happens to be current would delete that context's own objects of the same names.
//
// Threads: an owner is used on its resource's GL thread; the hand-over list is process-wide and
// locked. Contexts and groups are named by ids that are never reused, so a context made at the
// address of a destroyed one is never taken for it.

#include <qopengl.h>

#include "ovkglobal.h"

#include <cstdint>
#include <thread>
#include <vector>

class QOpenGLContext;
class QOpenGLFunctions;

namespace ovk {
namespace interop {

class OVK_TEST_EXPORT GLObjectOwner {
 public:
  GLObjectOwner() = default;
  ~GLObjectOwner();  // releases (or hands over) what is left
  GLObjectOwner(const GLObjectOwner&) = delete;
  GLObjectOwner& operator=(const GLObjectOwner&) = delete;

  // True when the current context is the one the objects were made in, or (before anything was
  // made) when a context is current at all.
  bool ownsCurrentContext() const;
  // True when the current context belongs to the owner's share group on the owner's thread: shared
  // objects may be used and deleted here.
  bool sharesCurrentContext() const;
  // True while the owner holds names (of any context).
  bool holdsObjects() const { return !textures_.empty() || !buffers_.empty() || !programs_.empty() || !framebuffers_.empty(); }

  // Makers: each takes the current context as the owner's when the owner holds nothing yet, and
  // returns 0 without a current context. A name made while another context than the owner's is
  // current is refused (0): one owner, one context.
  GLuint genTexture();
  bool genTextures(int n, GLuint* names);
  GLuint genBuffer();
  GLuint genFramebuffer();
  GLuint createProgram();

  // Releases one name (0 is ignored): deleted now when its context is current, else handed over.
  void deleteTexture(GLuint name);
  void deleteBuffer(GLuint name);
  void deleteFramebuffer(GLuint name);
  void deleteProgram(GLuint name);
  // Releases every name the owner holds.
  void releaseAll();

  // Deletes what was handed over to the current context and its group on this thread (every maker
  // and release calls it; a resource may call it at each map).
  static void collect();
  // Names handed over and not yet deleted, over all contexts (tests; teardown counts).
  static int pendingCount();

 private:
  enum Kind { Texture, Buffer, Framebuffer, Program };
  bool adoptCurrent();
  void take(Kind kind, GLuint name);
  void release(Kind kind, GLuint name);
  std::vector<GLuint>& list(Kind kind);

  uint64_t contextId_ = 0;  // 0: nothing made yet
  uint64_t groupId_ = 0;
  std::thread::id thread_;
  std::vector<GLuint> textures_, buffers_, programs_, framebuffers_;
};

}  // namespace interop
}  // namespace ovk

#include <functional>

namespace ovk {
namespace interop {

// Release calls that failed (eglDestroySurface, eglDestroyStreamKHR, CloseHandle, ...), kept with
// what they release so that the object is released at the next chance or at teardown instead of
// being forgotten. A process-wide count says how many are still held.
//
// Threads: one holder is used on its resource's thread; the count is atomic.
class OVK_TEST_EXPORT KeptReleases {
 public:
  KeptReleases() = default;
  ~KeptReleases();  // a last try; what still fails stays counted
  KeptReleases(const KeptReleases&) = delete;
  KeptReleases& operator=(const KeptReleases&) = delete;

  // Runs `release` (true: released); a failed one is kept, with one WARN naming `what`.
  void attempt(const char* what, std::function<bool()> release);
  // Runs the kept ones again; those that succeed are dropped.
  void retry();
  int size() const { return int(kept_.size()); }
  // Kept releases of every holder in the process (tests; teardown counts).
  static int outstanding();

 private:
  struct Kept {
    const char* what;
    std::function<bool()> release;
  };
  std::vector<Kept> kept_;
};

}  // namespace interop
}  // namespace ovk
