/*
 * Lets tests read and steer the simulated Direct3D 9 device and the WGL interop. The device and
 * surface functions downcast the public COM pointer to the simulation's own class and go through
 * its state or storage; a pointer of another class, or null, yields an empty, zero or false answer
 * instead of a crash. The WGL functions keep nothing themselves and forward to the seam functions
 * declared by hand below, whose signatures must match their definitions.
 */
#include "winsim_d3d9.h"

#include "../sim/d3d9core.h"

namespace winsim_impl {
namespace seam {
void setWGLExtensions(const std::string& extensions);
int wglCount(int what);
void holdNextWGLExtensionQuery();
void waitForHeldWGLExtensionQuery();
void releaseWGLExtensionQuery();
}  // namespace seam
}  // namespace winsim_impl

namespace winsim {

using namespace winsim_impl;

namespace {
Device9* device9(IDirect3DDevice9* d) { return dynamic_cast<Device9*>(d); }
}  // namespace

std::vector<D3D9TextureRecord> createdTextures(IDirect3DDevice9* d) {
  Device9* dev = device9(d);
  if (!dev) return {};
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  // The returned vector is copied while the lock is still held, so the caller owns a snapshot that
  // later calls on the device don't change.
  return dev->state()->createdTextures;
}

std::vector<StretchRecord> stretches(IDirect3DDevice9* d) {
  Device9* dev = device9(d);
  if (!dev) return {};
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  return dev->state()->stretches;
}

void holdQueries(IDirect3DDevice9* d, int polls) {
  if (Device9* dev = device9(d)) {
    std::lock_guard<std::mutex> lock(dev->state()->mutex);
    dev->state()->holdPolls = polls;
  }
}

uint64_t cpuPictureBytes(IDirect3DDevice9* d) {
  Device9* dev = device9(d);
  return dev ? dev->state()->cpuPictureBytes.load() : 0;
}

int queryPolls(IDirect3DDevice9* d) {
  Device9* dev = device9(d);
  if (!dev) return 0;
  std::lock_guard<std::mutex> lock(dev->state()->mutex);
  return dev->state()->polls;
}

TextureMemory surfaceMemory(IDirect3DSurface9* surface) {
  TextureMemory m;
  if (auto* s = dynamic_cast<Surface9*>(surface)) {
    // Named so that it lives to the end of the block and spans the three reads below; an unnamed
    // temporary would be gone before the first.
    const GpuRead read(*s->storage());
    m.rowPitch = s->storage()->rowPitch;
    m.slicePitch = s->storage()->slicePitch;
    m.bytes = s->storage()->bytes;
  }
  return m;
}

bool writeSurfacePlane(IDirect3DSurface9* surface, int plane, const uint8_t* src, UINT srcPitch) {
  auto* s = dynamic_cast<Surface9*>(surface);
  return s && submitPlaneWrite(s->state()->gpu, s->storage(), 0, plane, src, srcPitch);
}

void setWGLExtensions(const std::string& extensions) { seam::setWGLExtensions(extensions); }
// The argument of wglCount picks the counter: 0 for open devices, 1 for registered objects, 2 for
// locked ones.
int wglOpenDevices() { return seam::wglCount(0); }
int wglRegisteredObjects() { return seam::wglCount(1); }
int wglLockedObjects() { return seam::wglCount(2); }
void holdNextWGLExtensionQuery() { seam::holdNextWGLExtensionQuery(); }
void waitForHeldWGLExtensionQuery() { seam::waitForHeldWGLExtensionQuery(); }
void releaseWGLExtensionQuery() { seam::releaseWGLExtensionQuery(); }

}  // namespace winsim
