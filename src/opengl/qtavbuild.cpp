#include "qtavbuild.h"

#include <mutex>
#include <unordered_map>

namespace ovk {

namespace {

// guards: the map; held across setUpdateCallback so that a check and a removal are one step.
// setUpdateCallback waits for an Update() in flight, which never takes this lock.
std::mutex g_callbackMutex;
std::unordered_map<const QtAV::VideoRenderer*, QtAV::VideoRendererUpdate*>& callbacks() {
  static std::unordered_map<const QtAV::VideoRenderer*, QtAV::VideoRendererUpdate*> map;
  return map;
}

}  // namespace

void setRendererUpdateCallback(QtAV::VideoRenderer* r, QtAV::VideoRendererUpdate* callback) {
  if (!r) return;
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  r->setUpdateCallback(callback);
  if (callback)
    callbacks()[r] = callback;
  else
    callbacks().erase(r);
}

bool withdrawRendererUpdateCallback(QtAV::VideoRenderer* r, QtAV::VideoRendererUpdate* callback) {
  if (!r || !callback) return false;
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  auto it = callbacks().find(r);
  if (it == callbacks().end() || it->second != callback) return false;
  r->setUpdateCallback(nullptr);
  callbacks().erase(it);
  return true;
}

QtAV::VideoRendererUpdate* rendererUpdateCallback(const QtAV::VideoRenderer* r) {
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  auto it = callbacks().find(r);
  return it == callbacks().end() ? nullptr : it->second;
}

const char* rendererName(const QtAV::VideoRenderer* r) {
  const char* name = r ? QtAV::VideoRenderer::name(r->id()) : nullptr;
  return name ? name : "(not registered)";
}

}  // namespace ovk
