#pragma once
// Shared helpers of the surface-interop code.

#include <orkabasekits/log4z.h>

// Whether Qt's OpenGL is OpenGL ES: the current context's kind when one is current; otherwise false
// for a process without a GUI application object, else whether Qt loads OpenGL ES.
bool isOpenGLES();

// Whether the space-separated extension list names `name` as a whole word (one name is often a
// prefix of another, so a substring test would find extensions that are not there). False for null.
bool hasExtensionName(const char* list, const char* name);

namespace ovk {
namespace interop {

// Reports a failed map to the engine unless the resource's closing mark is raised.
template <class Resource>
void reportMapFailure(Resource* resource) {
  if (!resource->is_starting_close()) resource->set_surface_map_failed();
}

// What a failed map means for the frames after it.
enum class MapFailure {
  // Cannot pass on retry: a missing extension or entry point, a device the driver refuses, bad
  // arguments. The stream falls back to CPU planes at once.
  Permanent,
  // May pass on the next frame (a busy object, a lost device being replaced): retried, until
  // kTransientMapFailuresBeforeFallback of them in a row.
  Transient,
};

constexpr int kTransientMapFailuresBeforeFallback = 8;

// The one rule by which every interop resource decides that its stream falls back to CPU planes.
// Each resource holds one and tells it of every map's outcome, on the thread that maps.
class MapFailurePolicy {
 public:
  // Records a failed map of `resource`; `why` names what failed (a call, an extension). Returns
  // true when the failure was reported to the engine (this frame or an earlier one). The reason is
  // logged once per resource, when it is reported.
  template <class Resource>
  bool failed(Resource* resource, MapFailure kind, const char* why) {
    if (resource->is_starting_close()) return false;
    if (kind == MapFailure::Transient && ++transientInARow_ < kTransientMapFailuresBeforeFallback) return false;
    if (!reported_) {
      reported_ = true;
      LOGFMTW("hardware interop of this stream ends, frames go through CPU planes: %s - this: %p", why,
              static_cast<void*>(resource));
    }
    resource->set_surface_map_failed();
    return true;
  }
  void succeeded() { transientInARow_ = 0; }
  bool reported() const { return reported_; }

 private:
  int transientInARow_ = 0;
  bool reported_ = false;
};

}  // namespace interop
}  // namespace ovk
