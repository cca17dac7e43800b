/*
 * Holds the process-wide state behind hardware surface output: an on/off flag, the GL context key
 * provider and a registry of builders by Direct3D type. set_creator() fills a registry slot, and
 * d3d11Creator() or d3d9Creator() hands the builder back as its concrete type. That builder
 * creates a resource, trying EGL before GL unless told which, and build() wraps it in a surface
 * interop. CpuFallback::decide() tells a stream when to leave this path for CPU planes.
 */
#include "ostrel/txsurfaceinterop.h"

#include <orkabasekits/log4z.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/d3d11interopresource.h"
#include "ostrel/d3d9interopresource.h"
#include "ostrel/interopresourcemarks.h"

namespace {

std::atomic<bool> g_hardwareOutput{false};
std::atomic<TxSurfaceInterop::GLContextKeyProvider> g_contextKey{nullptr};

struct Registry {
  std::mutex mutex;  // guards: builders, installed
  TxSurfaceInterop::SurfaceInterOpBuilder* builders[3] = {nullptr, nullptr, nullptr};
  // Every builder ever installed: a replaced one still serves the surface interops it built.
  std::vector<TxSurfaceInterop::SurfaceInterOpBuilder*> installed;
};
Registry& registry() {
  static Registry* r = new Registry;  // builders stay reachable until the process ends
  return *r;
}

// One distinct address per thread, for processes whose renderer installed no provider.
const void* threadKey() {
  // The value is never read; only its address serves as the key.
  thread_local const char key = 0;
  return &key;
}

}  // namespace

void setSupportHardwareSurfaceOutput(bool enabled) { g_hardwareOutput.store(enabled); }
bool supportHardwareSurfaceOutput() { return g_hardwareOutput.load(); }

namespace TxSurfaceInterop {

void setGLContextKeyProvider(GLContextKeyProvider provider) { g_contextKey.store(provider); }

const void* currentGLContextKey() {
  // Loaded once, so a provider cleared by another thread between the test and the call cannot lead
  // to a call through null.
  const GLContextKeyProvider provider = g_contextKey.load();
  return provider ? provider() : threadKey();
}

bool CpuFallback::decide(const char* stream, bool haveInterop, bool interopFailed, bool hardwareOutput,
                         const void* self, const char* noInterop) {
  // A one-way latch: once cpu_ is set the conditions are no longer looked at, so the warning is
  // logged once, and a stream that saw hardware output off stays on CPU planes after it is turned
  // on again.
  if (!cpu_ && (!haveInterop || interopFailed || !hardwareOutput)) {
    cpu_ = true;
    LOGFMTW("%s %s, showing CPU planes from now on - this: %p", stream,
            interopFailed ? "the surface interop failed to map" : (noInterop ? noInterop : "no surface interop"),
            self);
  }
  return cpu_;
}

bool set_creator(Type type, SurfaceInterOpBuilder* builder) {
  if ((type != D3D11 && type != D3D9) || !builder) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.builders[type] = builder;
  // Installing A, B, then A again leaves A in the slot and one entry each for A and B here.
  if (std::find(r.installed.begin(), r.installed.end(), builder) == r.installed.end()) r.installed.push_back(builder);
  return true;
}

SurfaceInterOpBuilder* creator(Type type) {
  if (type != D3D11 && type != D3D9) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.builders[type];
}

// set_creator() does not check the builder's class against the slot, so the cast gives null for a
// mismatched builder as well as for an empty slot.
D3D11SurfaceInterOpBuilder* d3d11Creator() { return dynamic_cast<D3D11SurfaceInterOpBuilder*>(creator(D3D11)); }
D3D9SurfaceInterOpBuilder* d3d9Creator() { return dynamic_cast<D3D9SurfaceInterOpBuilder*>(creator(D3D9)); }

SurfaceInterOp* D3D11SurfaceInterOpBuilder::build() {
  d3d11::InteropResource* resource = create(d3d11::InteropAuto);
  if (!resource) return nullptr;
  return build(std::shared_ptr<d3d11::InteropResource>(resource));
}

d3d11::InteropResource* D3D11SurfaceInterOpBuilder::create(d3d11::InteropType type) {
  switch (type) {
    case d3d11::InteropEGL:
      return createEGLInteropResource();
    case d3d11::InteropGL:
      return createGLInteropResource();
    case d3d11::InteropAuto:
      break;
  }
  // Reached for InteropAuto; an explicitly requested type returns its own result above, even null,
  // without trying the other.
  if (d3d11::InteropResource* egl = createEGLInteropResource()) return egl;
  return createGLInteropResource();
}

d3d11::SurfaceInterop* D3D11SurfaceInterOpBuilder::build(const std::shared_ptr<d3d11::InteropResource>& resource) {
  if (!resource) return nullptr;
  return new d3d11::SurfaceInterop(this, d3d11::InteropAuto, resource);
}

d3d9::InteropResource* D3D9SurfaceInterOpBuilder::create(IDirect3DDevice9* dev, d3d9::InteropType type) {
  switch (type) {
    case d3d9::InteropEGL:
      return createEGLInteropResource(dev);
    case d3d9::InteropGL:
      return createGLInteropResource(dev);
    case d3d9::InteropAuto:
      break;
  }
  if (d3d9::InteropResource* egl = createEGLInteropResource(dev)) return egl;
  return createGLInteropResource(dev);
}

d3d9::SurfaceInterop* D3D9SurfaceInterOpBuilder::build(const std::shared_ptr<d3d9::InteropResource>& resource) {
  // A null resource yields no interop; otherwise the caller receives a newly allocated object to
  // own.
  if (!resource) return nullptr;
  return new d3d9::SurfaceInterop(this, d3d9::InteropAuto, resource);
}

}  // namespace TxSurfaceInterop
