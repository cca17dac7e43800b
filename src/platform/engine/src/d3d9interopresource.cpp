#include "ostrel/d3d9interopresource.h"

#include <d3d9.h>

namespace d3d9 {

InteropResource::InteropResource(IDirect3DDevice9* dev) : d3ddev(dev) {
  if (d3ddev) d3ddev->AddRef();
}

InteropResource::~InteropResource() {
  InteropResource::releaseDX();
  if (d3ddev) d3ddev->Release();
}

bool InteropResource::unmap(GLuint) { return true; }

void InteropResource::set_is_starting_close() { closing_.store(true); }

void InteropResource::set_is_starting_close_ui(bool closing) { closingUi_.store(closing); }

void InteropResource::set_surface_map_failed() { mapFailed_.store(true); }

void InteropResource::releaseDX() {
  dx_surface.Reset();
  dx_texture.Reset();
}

// ---- SurfaceInterop ---------------------------------------------------------------------------

SurfaceInterop::SurfaceInterop(std::shared_ptr<InteropResource> resource) : resource_(std::move(resource)) {}

SurfaceInterop::~SurfaceInterop() = default;

void SurfaceInterop::setSurface(IDirect3DSurface9* surface, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  surface_ = surface;
  width_ = width;
  height_ = height;
}

void* SurfaceInterop::map(int surfaceType, const TxPixelFormatEx&, void* handle, int plane) {
  if (surfaceType != 1 || !handle || !resource_ || resource_->surface_map_failed()) return nullptr;
  Microsoft::WRL::ComPtr<IDirect3DSurface9> surface;
  int w, h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    surface = surface_;
    w = width_;
    h = height_;
  }
  if (!surface) return nullptr;
  return resource_->map(surface.Get(), static_cast<GLuint*>(handle), w, h, plane) ? handle : nullptr;
}

void SurfaceInterop::unmap(void* handle) {
  if (handle && resource_) resource_->unmap(*static_cast<GLuint*>(handle));
}

void SurfaceInterop::setClosing(bool closing) {
  if (resource_) resource_->set_is_starting_close_ui(closing);
}

void SurfaceInterop::setStartingClose() {
  if (resource_) resource_->set_is_starting_close();
}

bool SurfaceInterop::mapFailed() const { return resource_ && resource_->surface_map_failed(); }

}  // namespace d3d9
