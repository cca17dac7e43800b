#pragma once
// Hardware-frame output of the engine: the switch that lets it deliver hardware frames, and the
// registry of surface-interop builders a rendering library installs so that the engine can turn
// decoder surfaces into GL textures.
//
// Builders are installed once at start-up, before frames flow, and live for the rest of the
// process (the registry never deletes them). The registry itself is guarded, so a late install
// never races a stream that looks a builder up.

#include <memory>
#include <string>

#include "ostrel/videosurfaceinterop.h"

namespace d3d11 {
class InteropResource;
class SurfaceInterop;
enum InteropType : int;
}  // namespace d3d11

namespace d3d9 {
class InteropResource;
class SurfaceInterop;
enum InteropType : int;
}  // namespace d3d9

struct IDirect3DDevice9;

// True lets the engine deliver hardware frames (decoder surfaces); false makes every stream deliver
// CPU planes. Off until a rendering library enables it.
void setSupportHardwareSurfaceOutput(bool enabled);
bool supportHardwareSurfaceOutput();

namespace TxSurfaceInterop {

enum Type {
  D3D11 = 1,
  D3D9 = 2,
};

// What a builder makes: the engine's surface interop of one stream, which the stream's hardware
// frames carry (see <ostrel/videosurfaceinterop.h>).
class SurfaceInterOp : public VideoSurfaceInterop {};

// The key under which a surface interop keeps one resource per GL share group and thread: a
// resource's GL objects live in the share group of the context that was current when it mapped
// first, and a resource is used from one thread at a time, so each (key, thread) that maps a surface
// gets its own. The rendering library installs a provider (the share group of its current context:
// the targets of one window share one); without one every thread has a key of its own. The provider
// runs on the thread that maps or releases.
using GLContextKeyProvider = const void* (*)();
void setGLContextKeyProvider(GLContextKeyProvider provider);
const void* currentGLContextKey();

class SurfaceInterOpBuilder {
 public:
  SurfaceInterOpBuilder() = default;
  SurfaceInterOpBuilder(const SurfaceInterOpBuilder&) = delete;
  SurfaceInterOpBuilder& operator=(const SurfaceInterOpBuilder&) = delete;

  // Slot 0: a surface interop with a resource of the builder's own choice; null when none can be
  // made. The caller owns the result.
  virtual SurfaceInterOp* build() { return nullptr; }
  // Slot 1
  virtual std::string name() const { return "SurfaceInterOpBuilder"; }
  // Slot 2
  virtual ~SurfaceInterOpBuilder() = default;
};

class D3D11SurfaceInterOpBuilder : public SurfaceInterOpBuilder {
 public:
  // Slot 0: build(create(auto)); null when no resource can be made.
  SurfaceInterOp* build() override;
  // Slot 1
  std::string name() const override { return "D3D11SurfaceInterOpBuilder"; }
  ~D3D11SurfaceInterOpBuilder() override = default;
  // Slot 3: a new resource of the given type, owned by the caller: slot 5 for EGL, slot 4 for WGL;
  // auto asks slot 5 first and takes slot 4 when slot 5 has none (OpenGL ES is not in use).
  virtual d3d11::InteropResource* create(d3d11::InteropType type);
  // Slot 4: the WGL resource. The base has none.
  virtual d3d11::InteropResource* createGLInteropResource() { return nullptr; }
  // Slot 5: the EGL resource, or null when OpenGL ES is not in use. The base has none.
  virtual d3d11::InteropResource* createEGLInteropResource() { return nullptr; }
  // Slot 6: the engine's surface interop over `resource` (null for a null resource). Further
  // resources of the same type come from create() as further GL contexts map the surface.
  virtual d3d11::SurfaceInterop* build(const std::shared_ptr<d3d11::InteropResource>& resource);
};

class D3D9SurfaceInterOpBuilder : public SurfaceInterOpBuilder {
 public:
  // Slot 0: a Direct3D 9 surface interop needs the decoder's device, which this slot has not got.
  SurfaceInterOp* build() override { return nullptr; }
  // Slot 1
  std::string name() const override { return "D3D9SurfaceInterOpBuilder"; }
  ~D3D9SurfaceInterOpBuilder() override = default;
  // Slot 3: as the Direct3D 11 builder's, for the decoder's device `dev`.
  virtual d3d9::InteropResource* create(IDirect3DDevice9* dev, d3d9::InteropType type);
  // Slot 4
  virtual d3d9::InteropResource* createGLInteropResource(IDirect3DDevice9*) { return nullptr; }
  // Slot 5
  virtual d3d9::InteropResource* createEGLInteropResource(IDirect3DDevice9*) { return nullptr; }
  // Slot 6: as the Direct3D 11 builder's; further resources are made for `resource`'s device.
  virtual d3d9::SurfaceInterop* build(const std::shared_ptr<d3d9::InteropResource>& resource);
};

// Installs the builder of a type (replacing any earlier one, which stays alive: its resources may
// still be in use). True when the type is known and the builder not null.
bool set_creator(Type type, SurfaceInterOpBuilder* builder);
// The builder installed for a type, or null.
SurfaceInterOpBuilder* creator(Type type);
// Direct3D 11 / Direct3D 9 builders as their own class (null when none of that kind is installed).
D3D11SurfaceInterOpBuilder* d3d11Creator();
D3D9SurfaceInterOpBuilder* d3d9Creator();

}  // namespace TxSurfaceInterop
