// ANGLE's Direct3D share-handle extensions:
//   EGL_ANGLE_d3d_share_handle_client_buffer - eglCreatePbufferFromClientBuffer with
//     EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE wraps a shared texture as a pbuffer;
//   EGL_ANGLE_query_surface_pointer - eglQuerySurfacePointerANGLE gives the share handle of the
//     texture behind a texture-bindable pbuffer (which eglCreatePbufferSurface then backs with a
//     shared texture of its own).
// Binding such a pbuffer to a GL texture (eglBindTexImage) uploads the texture's memory into the
// texture bound at that moment: the point where the real platform shares it.
#include <memory>

#include "../sim/profile.h"
#include "../sim/simcore.h"
#include "../sim/validation.h"
#include "anglesim.h"

namespace anglesim {

namespace {

// Implements two ways of making a pbuffer that shares memory with a Direct3D texture.
// fromClientBuffer resolves a caller's share handle to its pixels and checks the size, while
// texturePbuffer makes a new shared texture and its handle. Both fill a SharedPixels and hand it,
// with the handle, to a SharedTexturePbuffer, which serves binding, attribute queries and the
// pointer query. A creation that fails sets the EGL error and returns null. The registration block
// at the end connects these functions to the rest of the EGL side.
constexpr const char* kClientBuffer = "EGL_ANGLE_d3d_share_handle_client_buffer";
constexpr const char* kSurfacePointer = "EGL_ANGLE_query_surface_pointer";

class SharedTexturePbuffer : public Surface {
 public:
  SharedTexturePbuffer(SharedPixels pixels, void* shareHandle, EGLint textureFormat, EGLint textureTarget)
      : pixels_(std::move(pixels)), handle_(shareHandle), format_(textureFormat), target_(textureTarget) {}

  EGLBoolean bindTexImage(EGLint buffer) override {
    if (buffer != EGL_BACK_BUFFER) {
      setError(EGL_BAD_PARAMETER);
      return EGL_FALSE;
    }
    // Both attributes default to EGL_NO_TEXTURE at creation, so a pbuffer made without them can be
    // queried but not bound.
    if (format_ == EGL_NO_TEXTURE || target_ != EGL_TEXTURE_2D) {
      setError(EGL_BAD_MATCH);
      return EGL_FALSE;
    }
    // Named so that it lives until the function returns; an unnamed temporary would be gone before
    // the upload below.
    const winsim_impl::GpuRead read;  // GL takes the surface as the devices' finished work left it
    if (!uploadToBoundTexture(pixels_)) {
      setError(EGL_BAD_CONTEXT);
      return EGL_FALSE;
    }
    return EGL_TRUE;
  }

  // bindTexImage changes no member, so there is nothing to undo here and only the buffer name is
  // checked.
  EGLBoolean releaseTexImage(EGLint buffer) override {
    if (buffer != EGL_BACK_BUFFER) {
      setError(EGL_BAD_PARAMETER);
      return EGL_FALSE;
    }
    return EGL_TRUE;
  }

  EGLBoolean query(EGLint attribute, EGLint* value) override {
    if (!value) {
      setError(EGL_BAD_PARAMETER);
      return EGL_FALSE;
    }
    switch (attribute) {
      case EGL_WIDTH:
        *value = EGLint(pixels_.width);
        return EGL_TRUE;
      case EGL_HEIGHT:
        *value = EGLint(pixels_.height);
        return EGL_TRUE;
      case EGL_TEXTURE_FORMAT:
        *value = format_;
        return EGL_TRUE;
      case EGL_TEXTURE_TARGET:
        *value = target_;
        return EGL_TRUE;
      // An unknown attribute leaves *value untouched.
      default:
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
  }

  // The pointer leads into this object, so it is valid only while the surface lives.
  const SharedPixels* sharedPixels() const override { return &pixels_; }

  // Sets no EGL error itself: querySurfacePointer turns false into EGL_BAD_ATTRIBUTE. On false,
  // *value is not written.
  bool queryPointer(EGLint attribute, void** value) override {
    if (attribute != EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE || !handle_) return false;
    *value = handle_;
    return true;
  }

 private:
  // Holds a raw pointer to the texture's bytes together with keepAlive, the reference that keeps
  // those bytes allocated for as long as the surface exists.
  SharedPixels pixels_;
  // Only handed back to callers; the pixels are reached through pixels_, not by opening this
  // again.
  void* handle_;
  EGLint format_;
  EGLint target_;
};

// A LUID is split into two halves and has no comparison of its own, so both must match.
bool sameAdapter(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// Share handles of the simulation (Direct3D 11 and Direct3D 9 surfaces): slice 0 of a 32-bit texture.
// ANGLE opens the handle on its own device, so a legacy handle made on another adapter does not open.
bool resolveD3D11(void* handle, SharedPixels* out) {
  std::shared_ptr<winsim_impl::TextureStorage> storage = winsim_impl::openSharedStorage(handle);
  // Fails without a report, unlike the two refusals below; fromClientBuffer reports a handle that
  // does not open.
  if (!storage) return false;
  if (!sameAdapter(storage->adapterLuid, winsim_impl::glAdapterDesc().luid)) {
    winsim_impl::reportViolation("EGL", "eglCreatePbufferFromClientBuffer", "share-handle-adapter",
                                 "the share handle was made on another adapter than the display's");
    return false;
  }
  const DXGI_FORMAT f = storage->desc.Format;
  // X8R8G8B8 render targets of Direct3D 9 are B8G8R8X8 (alpha written opaque).
  const bool bgra = f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_B8G8R8X8_UNORM;
  if (!bgra && f != DXGI_FORMAT_R8G8B8A8_UNORM) {
    winsim_impl::reportViolation("EGL", "eglCreatePbufferFromClientBuffer", "share-handle-format",
                                 "a pbuffer wraps only a 32-bit colour texture");
    return false;
  }
  out->bytes = storage->bytes.data();
  out->width = storage->desc.Width;
  out->height = storage->desc.Height;
  out->rowPitch = storage->rowPitch;
  out->bgra = bgra;
  // Moved last, because storage is null afterwards and the lines above read through it. The bytes
  // pointer stays good, since moving a shared_ptr does not move the object it owns.
  out->keepAlive = std::move(storage);
  return true;
}

// A size left out falls back to the texture's own and so matches. For a 640x480 texture, EGL_WIDTH
// 640 alone passes, while adding EGL_HEIGHT 240 fails.
bool sizeMatches(const EGLint* attribs, const SharedPixels& px) {
  const EGLint w = attribute(attribs, EGL_WIDTH, EGLint(px.width));
  const EGLint h = attribute(attribs, EGL_HEIGHT, EGLint(px.height));
  return w == EGLint(px.width) && h == EGLint(px.height);
}

std::unique_ptr<Surface> fromClientBuffer(EGLDisplay, EGLClientBuffer buffer, EGLConfig, const EGLint* attribs) {
  SharedPixels px;
  if (!buffer || !resolveShareHandle(buffer, &px)) {
    // Opening the handle again tells the two failures apart: one that opens was refused for its
    // adapter or format, which resolveD3D11 has already reported, so a second report would
    // mislead.
    if (!buffer || !winsim_impl::openSharedStorage(buffer))
      winsim_impl::reportViolation("EGL", "eglCreatePbufferFromClientBuffer", "shared-handle-invalid",
                                   "not the share handle of a live Direct3D texture");
    setError(EGL_BAD_PARAMETER);
    return nullptr;
  }
  if (!sizeMatches(attribs, px)) {
    winsim_impl::reportViolation("EGL", "eglCreatePbufferFromClientBuffer", "share-handle-size",
                                 "EGL_WIDTH and EGL_HEIGHT must be the shared texture's size");
    setError(EGL_BAD_ALLOC);
    return nullptr;
  }
  return std::make_unique<SharedTexturePbuffer>(std::move(px), buffer,
                                                attribute(attribs, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE),
                                                attribute(attribs, EGL_TEXTURE_TARGET, EGL_NO_TEXTURE));
}

std::unique_ptr<Surface> texturePbuffer(EGLDisplay, EGLConfig, const EGLint* attribs) {
  const EGLint w = attribute(attribs, EGL_WIDTH, 0);
  const EGLint h = attribute(attribs, EGL_HEIGHT, 0);
  // Missing sizes default to 0 and are refused here too. The test must precede the UINT casts,
  // where -1 would become 4294967295.
  if (w <= 0 || h <= 0) {
    setError(EGL_BAD_PARAMETER);
    return nullptr;
  }
  // ANGLE backs the pbuffer with a shared BGRA render target of its own device.
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = UINT(w);
  desc.Height = UINT(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  // Direct3D 11 gives share handles only for textures created as shared.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  std::shared_ptr<winsim_impl::TextureStorage> storage = winsim_impl::makeTextureStorage(desc);
  // Lets the new handle pass the adapter check in resolveD3D11 if it is later wrapped by
  // fromClientBuffer.
  storage->adapterLuid = winsim_impl::glAdapterDesc().luid;
  void* handle = winsim_impl::shareStorage(storage);
  SharedPixels px;
  px.bytes = storage->bytes.data();
  px.width = desc.Width;
  px.height = desc.Height;
  px.rowPitch = storage->rowPitch;
  px.bgra = true;
  // Comes after shareStorage and the reads of bytes and rowPitch, all of which need storage before
  // it is emptied.
  px.keepAlive = std::move(storage);
  return std::make_unique<SharedTexturePbuffer>(std::move(px), handle,
                                                attribute(attribs, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE),
                                                attribute(attribs, EGL_TEXTURE_TARGET, EGL_NO_TEXTURE));
}

EGLBoolean EGLAPIENTRY querySurfacePointer(EGLDisplay, EGLSurface surface, EGLint attribute, void** value) {
  // An injected fault has set its error already, so none is set here.
  if (failing("eglQuerySurfacePointerANGLE")) return EGL_FALSE;
  if (!value) {
    setError(EGL_BAD_PARAMETER);
    return EGL_FALSE;
  }
  // Holding a shared_ptr keeps the surface alive until this call ends.
  std::shared_ptr<Surface> own = findSurface(surface);
  if (!own) {
    setError(EGL_BAD_SURFACE);
    return EGL_FALSE;
  }
  if (!own->queryPointer(attribute, value)) {
    setError(EGL_BAD_ATTRIBUTE);
    return EGL_FALSE;
  }
  setError(0);
  return EGL_TRUE;
}

// The entry point is stored as a plain void(*)(), so whoever fetches it must cast it back to the
// real signature before calling.
ANGLESIM_REGISTER {
  registerDisplayExtension(kClientBuffer);
  registerDisplayExtension(kSurfacePointer);
  registerClientBuffer(kClientBuffer, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, &fromClientBuffer);
  registerTexturePbuffer(&texturePbuffer);
  registerShareHandleResolver(&resolveD3D11);
  registerProc(kSurfacePointer, "eglQuerySurfacePointerANGLE", reinterpret_cast<void (*)()>(&querySurfacePointer));
};

}  // namespace

}  // namespace anglesim
