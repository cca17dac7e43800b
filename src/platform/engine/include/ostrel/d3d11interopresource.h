#pragma once
// Direct3D 11 interop resources: the engine's base of the objects a rendering library implements to
// make a decoder's Direct3D 11 surface readable as a GL texture, and the engine's surface interop
// that serves a stream's hardware frames through them.
//
// Threads: a resource is used on the thread of the GL context it maps into (map, unmap,
// set_is_starting_close_ui, the destructor). The marks are atomics: the engine raises them from
// other threads.

#include <d3d11.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "ostrel/glcontextresources.h"
#include "ostrel/interopresourcemarks.h"
#include "ostrel/txcolordescription.h"
#include "ostrel/txsurfaceinterop.h"

typedef unsigned int GLuint;

namespace d3d11 {

enum InteropType : int {
  InteropAuto = 0,  // EGL where OpenGL ES is in use, else WGL
  InteropEGL = 1,
  InteropGL = 2,
};

// Pixel-format code textureFormat() gives for a texture holding the whole frame as 32-bit RGB colour.
constexpr int kTextureFormatRGB32 = 4;

class InteropResource : public TxSurfaceInterop::ResourceMarks {
 public:
  InteropResource() = default;
  InteropResource(const InteropResource&) = delete;
  InteropResource& operator=(const InteropResource&) = delete;

  // Slot 0: releases every GL, EGL and Direct3D object the resource made (its GL context current).
  virtual ~InteropResource();
  // Slot 1: pixel-format code of the texture map() produces for a decoder surface of that format.
  virtual int textureFormat(DXGI_FORMAT surfaceFormat) const;
  // Slot 2: makes slice `subresource` of `surface` (width x height visible) readable in the current
  // GL context. *texture names the texture the renderer allocated for `plane`; a resource fills it,
  // or puts the name of its own texture holding the whole frame there. True when ready to sample.
  virtual bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width,
                   int height, int plane) = 0;
  // Slot 3: ends the use of the texture after drawing.
  virtual bool unmap(GLuint texture);
  // Slot 4: raises the closing mark (the stream is ending; a failing map is then not reported).
  virtual void set_is_starting_close();
  // Slot 5: stores the UI-closing mark (the target showing the stream is going away).
  virtual void set_is_starting_close_ui(bool closing);
  // Slot 6: true while objects remain that must be released with the GL context current.
  virtual bool holdsGLResources() const { return false; }

  // The decoder's device, set by the engine before the first map.
  Microsoft::WRL::ComPtr<ID3D11Device> d3ddev;
  // How the surface being mapped reads (our addition): set by the engine before each map, on the
  // mapping thread; a resource that converts colour itself follows it.
  TxColorDescription sourceColor;
  // Size of what the resource built for the current frame size.
  int width = 0;
  int height = 0;
};

// The engine's surface interop of one Direct3D 11 stream. The stream hands it each new decoder
// surface; the renderers map it on their GL threads. Every GL share group and thread that maps gets
// a resource of its own (the first one is the resource it was built with; see
// TxSurfaceInterop::currentGLContextKey); setClosing(true) on a GL thread raises the UI-closing mark
// of the resource of that thread's current share group there, which releases its GL side with a
// context of the group current.
class SurfaceInterop : public TxSurfaceInterop::SurfaceInterOp {
 public:
  SurfaceInterop(TxSurfaceInterop::D3D11SurfaceInterOpBuilder* builder, InteropType type,
                 std::shared_ptr<InteropResource> first);
  ~SurfaceInterop() override;

  // The surface the next map shows: slice `subresource` of `texture`, width x height visible.
  void setSurface(Microsoft::WRL::ComPtr<ID3D11Texture2D> texture, int subresource, int width, int height);
  // How the stream's surfaces read (our addition); every later map hands it to the resource.
  void setSourceColor(const TxColorDescription& color);

  // GL texture surfaces (type 1) only: `handle` is a GLuint*; returns it, or null on failure.
  void* map(int surfaceType, const TxPixelFormatEx& format, void* handle, int plane) override;
  void unmap(void* handle) override;
  void* createHandle(void* handle, int surfaceType, const TxPixelFormatEx& format, int plane, int planeWidth,
                     int planeHeight) override;
  void setClosing(bool closing) override;
  bool needsDeferredRelease() const override { return true; }

  // True once a resource reported a failed map: the stream then shows CPU planes.
  bool mapFailed() const { return mapFailed_.failed(); }
  // Raises the closing mark of every resource (the stream ends).
  void setStartingClose();
  // What map() produces for a surface of that format (the first resource's textureFormat).
  int textureFormat(DXGI_FORMAT surfaceFormat) const;
  // True while a resource holds GL objects. Asks the resources, so only on their GL thread (tests).
  bool holdsGLResources() const;
  // Resources alive, one per share group and thread that mapped (tests).
  int resourceCount() const;

 private:
  TxSurfaceInterop::D3D11SurfaceInterOpBuilder* const builder_;  // lives for the process
  const InteropType type_;
  const int textureFormat_;
  TxSurfaceInterop::MapFailureLatch mapFailed_;
  TxSurfaceInterop::GLContextResources<InteropResource> resources_;

  mutable std::mutex mutex_;  // guards: everything below (stream thread writes, GL threads read)
  Microsoft::WRL::ComPtr<ID3D11Texture2D> surface_;
  int subresource_ = 0;
  int width_ = 0;
  int height_ = 0;
  TxColorDescription color_;
};

}  // namespace d3d11
