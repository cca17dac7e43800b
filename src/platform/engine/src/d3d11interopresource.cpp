/*
 * Hands a decoder's D3D11 texture to GL through interop resources that belong to the GL context
 * doing the mapping. The decoding side stores the current texture, slice, size and colour under a
 * mutex; map() takes a snapshot of them, finds or builds the resource for the current context and
 * lets it fill the GL handle. Unmapping and closing are passed on to the same set of resources.
 */
#include "ostrel/d3d11interopresource.h"

using Microsoft::WRL::ComPtr;

namespace d3d11 {

InteropResource::~InteropResource() = default;

int InteropResource::textureFormat(DXGI_FORMAT) const { return -1; }

bool InteropResource::unmap(GLuint) { return true; }

void InteropResource::set_is_starting_close() { raise_starting_close(); }

void InteropResource::set_is_starting_close_ui(bool closing) { store_starting_close_ui(closing); }

// ---- SurfaceInterop ---------------------------------------------------------------------------

SurfaceInterop::SurfaceInterop(TxSurfaceInterop::D3D11SurfaceInterOpBuilder* builder, InteropType type,
                               std::shared_ptr<InteropResource> first)
    : builder_(builder),
      type_(type),
      textureFormat_(first ? first->textureFormat(DXGI_FORMAT_NV12) : -1),
      resources_(std::move(first)) {}

SurfaceInterop::~SurfaceInterop() = default;

void SurfaceInterop::setSurface(ComPtr<ID3D11Texture2D> texture, int subresource, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  surface_ = std::move(texture);
  subresource_ = subresource;
  width_ = width;
  height_ = height;
}

void SurfaceInterop::setSourceColor(const TxColorDescription& color) {
  std::lock_guard<std::mutex> lock(mutex_);
  color_ = color;
}

void* SurfaceInterop::map(int surfaceType, const TxPixelFormatEx&, void* handle, int plane) {
  // Only GL textures: the renderers' texture surface type.
  if (surfaceType != 1 || !handle || mapFailed_.failed()) return nullptr;
  // The builder runs only when a resource has to be made for this context; without a builder the
  // result is null and the map fails.
  std::shared_ptr<InteropResource> r =
      resources_.forCurrentContext([this] { return builder_ ? builder_->create(type_) : nullptr; });
  if (!r) return nullptr;
  ComPtr<ID3D11Texture2D> surface;
  int subresource, w, h;
  {
    // The lock covers just the snapshot. The ComPtr copy keeps the texture alive while the
    // resource maps it, even if setSurface() replaces it meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    r->sourceColor = color_;
    surface = surface_;
    subresource = subresource_;
    w = width_;
    h = height_;
  }
  if (!surface) return nullptr;
  // A resource without a device takes the one that owns the surface.
  if (!r->d3ddev) surface->GetDevice(r->d3ddev.GetAddressOf());
  const bool ok = r->map(surface, subresource, static_cast<GLuint*>(handle), w, h, plane);
  // Noted after success and failure alike, so the result is returned only afterwards; once
  // failed() is true, later calls stop at the top.
  mapFailed_.note(*r);
  return ok ? handle : nullptr;
}

void SurfaceInterop::unmap(void* handle) {
  if (handle) resources_.unmap(*static_cast<GLuint*>(handle));
}

void* SurfaceInterop::createHandle(void*, int, const TxPixelFormatEx&, int, int, int) { return nullptr; }

// false: a frame adopted the surface; true: a target goes away on its GL thread (see
// GLContextResources::setClosingUi).
void SurfaceInterop::setClosing(bool closing) { resources_.setClosingUi(closing); }

void SurfaceInterop::setStartingClose() { resources_.setStartingClose(); }

int SurfaceInterop::textureFormat(DXGI_FORMAT surfaceFormat) const {
  // The NV12 answer was read from the first resource at construction, and is -1 if there was none.
  return surfaceFormat == DXGI_FORMAT_NV12 ? textureFormat_ : -1;
}

bool SurfaceInterop::holdsGLResources() const { return resources_.holdsGLResources(); }

int SurfaceInterop::resourceCount() const { return resources_.count(); }

}  // namespace d3d11
