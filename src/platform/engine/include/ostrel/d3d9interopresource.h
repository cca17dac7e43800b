#pragma once
// Direct3D 9 interop resources: the engine's base of the objects that make a decoder's Direct3D 9
// surface readable as a GL texture, and the engine's surface interop of a Direct3D 9 stream.
// Threads as for the Direct3D 11 resources (<ostrel/d3d11interopresource.h>).

#include <d3d9.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "ostrel/glcontextresources.h"
#include "ostrel/interopresourcemarks.h"
#include "ostrel/txsurfaceinterop.h"

typedef unsigned int GLuint;

namespace d3d9 {

enum InteropType : int {
  InteropAuto = 0,
  InteropEGL = 1,
  InteropGL = 2,
};

class InteropResource : public TxSurfaceInterop::ResourceMarks {
 public:
  // Holds a reference on the decoder's device for its whole life.
  explicit InteropResource(IDirect3DDevice9* dev);
  InteropResource(const InteropResource&) = delete;
  InteropResource& operator=(const InteropResource&) = delete;

  // Slot 0
  virtual ~InteropResource();
  // Slot 1: see d3d11::InteropResource::map; `surface` is the decoder's surface.
  virtual bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) = 0;
  // Slot 2
  virtual bool unmap(GLuint texture);
  // Slot 3
  virtual void set_is_starting_close();
  // Slot 4
  virtual void set_is_starting_close_ui(bool closing);
  // Slot 5
  virtual bool holdsGLResources() const { return false; }

  // The decoder's device the resource works on (further resources of a surface interop are made
  // for it).
  IDirect3DDevice9* device() const { return d3ddev; }

  int width = 0;
  int height = 0;

 protected:
  // Slot 6: releases the Direct3D 9 objects the resource made (dx_surface, dx_texture). The
  // device stays: the resource builds them again on it at a later map.
  virtual void releaseDX();

  IDirect3DDevice9* d3ddev = nullptr;  // one reference, dropped by the destructor
  Microsoft::WRL::ComPtr<IDirect3DTexture9> dx_texture;
  Microsoft::WRL::ComPtr<IDirect3DSurface9> dx_surface;  // level 0 of dx_texture
};

// The engine's surface interop of one Direct3D 9 stream: the surface of the newest frame (held
// until the next one replaces it), and a resource per GL share group and thread that maps it, as
// for Direct3D 11 (see d3d11::SurfaceInterop): the first is the resource it was built with, later
// ones come from the builder for the first one's device.
class SurfaceInterop : public TxSurfaceInterop::SurfaceInterOp {
 public:
  SurfaceInterop(TxSurfaceInterop::D3D9SurfaceInterOpBuilder* builder, InteropType type,
                 std::shared_ptr<InteropResource> first);
  ~SurfaceInterop() override;

  void* map(int surfaceType, const TxPixelFormatEx& format, void* handle, int plane) override;
  void unmap(void* handle) override;
  void* createHandle(void*, int, const TxPixelFormatEx&, int, int, int) override { return nullptr; }
  void setClosing(bool closing) override;
  bool needsDeferredRelease() const override { return true; }

  // The surface the next map shows.
  void setSurface(IDirect3DSurface9* surface, int width, int height);
  // True once a resource reported a failed map: the stream then shows CPU planes.
  bool mapFailed() const { return mapFailed_.failed(); }
  // Raises the closing mark of every resource (the stream ends).
  void setStartingClose();
  // True while a resource holds GL objects. Asks the resources, so only on their GL thread (tests).
  bool holdsGLResources() const;
  // Resources alive, one per share group and thread that mapped (tests).
  int resourceCount() const;

 private:
  TxSurfaceInterop::D3D9SurfaceInterOpBuilder* const builder_;  // lives for the process
  const InteropType type_;
  const Microsoft::WRL::ComPtr<IDirect3DDevice9> device_;  // the first resource's
  TxSurfaceInterop::MapFailureLatch mapFailed_;
  TxSurfaceInterop::GLContextResources<InteropResource> resources_;

  mutable std::mutex mutex_;  // guards: surface_, width_, height_ (stream thread writes, GL threads read)
  Microsoft::WRL::ComPtr<IDirect3DSurface9> surface_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace d3d9
