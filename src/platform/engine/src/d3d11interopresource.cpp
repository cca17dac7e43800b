#include "ostrel/d3d11interopresource.h"

using Microsoft::WRL::ComPtr;

namespace d3d11 {

InteropResource::~InteropResource() = default;

int InteropResource::textureFormat(DXGI_FORMAT) const { return -1; }

bool InteropResource::unmap(GLuint) { return true; }

void InteropResource::set_is_starting_close() { closing_.store(true); }

void InteropResource::set_is_starting_close_ui(bool closing) { closingUi_.store(closing); }

void InteropResource::set_surface_map_failed() { mapFailed_.store(true); }

// ---- SurfaceInterop ---------------------------------------------------------------------------

SurfaceInterop::SurfaceInterop(TxSurfaceInterop::D3D11SurfaceInterOpBuilder* builder, InteropType type,
                               std::shared_ptr<InteropResource> first)
    : builder_(builder),
      type_(type),
      textureFormat_(first ? first->textureFormat(DXGI_FORMAT_NV12) : -1),
      unassigned_(std::move(first)) {}

SurfaceInterop::~SurfaceInterop() = default;

void SurfaceInterop::setSurface(ComPtr<ID3D11Texture2D> texture, int subresource, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  surface_ = std::move(texture);
  subresource_ = subresource;
  width_ = width;
  height_ = height;
}

SurfaceInterop::Key SurfaceInterop::currentKey() {
  return Key(TxSurfaceInterop::currentGLContextKey(), std::this_thread::get_id());
}

void SurfaceInterop::setSourceColor(const TxColorDescription& color) {
  std::lock_guard<std::mutex> lock(mutex_);
  color_ = color;
}

std::shared_ptr<InteropResource> SurfaceInterop::resourceForCurrentContext() {
  const Key key = currentKey();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(key);
  if (it != resources_.end()) return it->second;
  std::shared_ptr<InteropResource> r = std::move(unassigned_);
  if (!r && builder_) r.reset(builder_->create(type_));
  if (!r) return nullptr;
  if (closing_.load()) r->set_is_starting_close();
  resources_[key] = r;
  return r;
}

void* SurfaceInterop::map(int surfaceType, const TxPixelFormatEx&, void* handle, int plane) {
  // Only GL textures: the renderers' texture surface type.
  if (surfaceType != 1 || !handle || mapFailed_.load()) return nullptr;
  std::shared_ptr<InteropResource> r = resourceForCurrentContext();
  if (!r) return nullptr;
  ComPtr<ID3D11Texture2D> surface;
  int subresource, w, h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r->sourceColor = color_;
    surface = surface_;
    subresource = subresource_;
    w = width_;
    h = height_;
  }
  if (!surface) return nullptr;
  if (!r->d3ddev) surface->GetDevice(r->d3ddev.GetAddressOf());
  const bool ok = r->map(surface, subresource, static_cast<GLuint*>(handle), w, h, plane);
  if (r->surface_map_failed()) mapFailed_.store(true);
  return ok ? handle : nullptr;
}

void SurfaceInterop::unmap(void* handle) {
  if (!handle) return;
  std::shared_ptr<InteropResource> r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(currentKey());
    if (it != resources_.end()) r = it->second;
  }
  if (r) r->unmap(*static_cast<GLuint*>(handle));
}

void* SurfaceInterop::createHandle(void*, int, const TxPixelFormatEx&, int, int, int) { return nullptr; }

void SurfaceInterop::setClosing(bool closing) {
  if (!closing) {
    // A frame adopted the surface for display: the targets are showing it again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : resources_) entry.second->set_is_starting_close_ui(false);
    return;
  }
  // A target is going away on its GL thread: the resource of the current share group releases its
  // GL side here, where a context of that group is current; other groups and threads keep theirs.
  // The resource stays: a renderer may still redraw its last frame before it is destroyed, and with
  // the mark set such a map builds and its unmap releases again, so nothing GL outlives a draw and
  // the resource can die wherever the surface interop does. The next frame adopting the surface
  // lifts the mark (above).
  std::shared_ptr<InteropResource> r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(currentKey());
    if (it == resources_.end()) return;
    r = it->second;
  }
  r->set_is_starting_close_ui(true);
}

void SurfaceInterop::setStartingClose() {
  closing_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : resources_) entry.second->set_is_starting_close();
  if (unassigned_) unassigned_->set_is_starting_close();
}

int SurfaceInterop::textureFormat(DXGI_FORMAT surfaceFormat) const {
  return surfaceFormat == DXGI_FORMAT_NV12 ? textureFormat_ : -1;
}

bool SurfaceInterop::holdsGLResources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : resources_)
    if (entry.second->holdsGLResources()) return true;
  return false;
}

int SurfaceInterop::resourceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(resources_.size()) + (unassigned_ ? 1 : 0);
}

}  // namespace d3d11
