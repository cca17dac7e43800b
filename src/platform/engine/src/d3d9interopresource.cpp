/*
 * Hands a decoder's D3D9 surface to GL through interop resources that belong to the GL context
 * doing the mapping. The latest surface and its size are stored under a mutex, and map() copies
 * them out before the resource works on them. Resources for further contexts are built on the
 * device of the first one.
 */
#include "ostrel/d3d9interopresource.h"

#include <d3d9.h>

namespace d3d9 {

InteropResource::InteropResource(IDirect3DDevice9* dev) : d3ddev(dev) {
  // The raw device pointer is an owned reference, given back in the destructor.
  if (d3ddev) d3ddev->AddRef();
}

InteropResource::~InteropResource() {
  // The qualified name runs this class's version, dropping the surface and texture before the
  // device reference goes.
  InteropResource::releaseDX();
  if (d3ddev) d3ddev->Release();
}

bool InteropResource::unmap(GLuint) { return true; }

void InteropResource::set_is_starting_close() { raise_starting_close(); }

void InteropResource::set_is_starting_close_ui(bool closing) { store_starting_close_ui(closing); }

void InteropResource::releaseDX() {
  dx_surface.Reset();
  dx_texture.Reset();
}

// ---- SurfaceInterop ---------------------------------------------------------------------------

SurfaceInterop::SurfaceInterop(TxSurfaceInterop::D3D9SurfaceInterOpBuilder* builder, InteropType type,
                               std::shared_ptr<InteropResource> first)
    : builder_(builder), type_(type), device_(first ? first->device() : nullptr), resources_(std::move(first)) {}

SurfaceInterop::~SurfaceInterop() = default;

void SurfaceInterop::setSurface(IDirect3DSurface9* surface, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  surface_ = surface;
  width_ = width;
  height_ = height;
}

void* SurfaceInterop::map(int surfaceType, const TxPixelFormatEx&, void* handle, int plane) {
  if (surfaceType != 1 || !handle || mapFailed_.failed()) return nullptr;
  // A new resource needs both the builder and the device remembered from the first resource; if
  // either is null, nothing is built.
  std::shared_ptr<InteropResource> r = resources_.forCurrentContext(
      [this] { return builder_ && device_ ? builder_->create(device_.Get(), type_) : nullptr; });
  if (!r) return nullptr;
  Microsoft::WRL::ComPtr<IDirect3DSurface9> surface;
  int w, h;
  {
    // The local reference keeps the surface alive after the lock is released, so setSurface()
    // never has to wait for a running map.
    std::lock_guard<std::mutex> lock(mutex_);
    surface = surface_;
    w = width_;
    h = height_;
  }
  if (!surface) return nullptr;
  const bool ok = r->map(surface.Get(), static_cast<GLuint*>(handle), w, h, plane);
  // The outcome is recorded whether or not the map worked, and failed() is asked at the start of
  // the next call.
  mapFailed_.note(*r);
  return ok ? handle : nullptr;
}

void SurfaceInterop::unmap(void* handle) {
  // The handle points to the GL texture name, and that name is what the resources are asked to
  // unmap.
  if (handle) resources_.unmap(*static_cast<GLuint*>(handle));
}

// false: a frame adopted the surface; true: a target goes away on its GL thread (see
// TxSurfaceInterop::GLContextResources::setClosingUi).
void SurfaceInterop::setClosing(bool closing) { resources_.setClosingUi(closing); }

void SurfaceInterop::setStartingClose() { resources_.setStartingClose(); }

bool SurfaceInterop::holdsGLResources() const { return resources_.holdsGLResources(); }

int SurfaceInterop::resourceCount() const { return resources_.count(); }

}  // namespace d3d9
