#pragma once
// The simulated devices' GPUs: what a device's calls ask of its GPU (copies, blits, the decoder's
// writes) runs later, in submission order, so that a reader on another device or in GL that does
// not wait for it sees the memory as it was. Nothing sleeps: work is stamped with the time it is
// due and run by whoever looks at GPU memory next (readers run due work first), or at once by a
// sync point that makes the CPU wait for it (a Map, a LockRect, a WGL lock). Library code never
// includes this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace winsim_impl {

struct TextureStorage;

// The lock over GPU memory: every timeline's queue, TextureStorage::gpuWriters, and the bytes of
// a storage while GPU work writes it or a reader outside its device reads it. Innermost: nothing
// else is taken while it is held (work items only copy bytes).
std::mutex& gpuMutex();

class GpuTimeline {
 public:
  GpuTimeline();
  // Runs what is still queued (a device that goes away finishes the work it submitted).
  ~GpuTimeline();
  GpuTimeline(const GpuTimeline&) = delete;
  GpuTimeline& operator=(const GpuTimeline&) = delete;

  // Queues `work`, which writes `written` (kept alive until it ran); returns its number.
  uint64_t submit(std::function<void()> work, std::vector<std::shared_ptr<TextureStorage>> written);
  // The number of the last work submitted (0: none yet): what an event query or a release marks.
  uint64_t lastSubmitted();
  // Whether everything up to `seq` ran (due work runs first).
  bool completed(uint64_t seq);
  // Whether work is still queued (due work runs first).
  bool busy();
  // The CPU waits for the device: everything queued up to `seq` runs now.
  void finish(uint64_t seq = UINT64_MAX);

  // With gpuMutex() held.
  bool hasPendingLocked() const { return !queue_.empty(); }
  uint64_t lastSubmittedLocked() const { return last_; }
  void finishLocked(uint64_t seq);

 private:
  friend void runDueWorkLocked();
  struct Item {
    uint64_t seq;
    std::chrono::steady_clock::time_point due;
    std::function<void()> work;
    std::vector<std::shared_ptr<TextureStorage>> written;
  };
  void runFront();  // gpuMutex() held
  std::deque<Item> queue_;  // guarded by gpuMutex()
  uint64_t last_ = 0;       // guarded by gpuMutex()
  std::chrono::steady_clock::time_point lastDue_{};  // guarded by gpuMutex()
};

// Runs the work of every device whose time has come, oldest first. With gpuMutex() held.
void runDueWorkLocked();
// Whether a device other than `reader` still has work queued that writes `storage`.
bool foreignWritesPendingLocked(const TextureStorage& storage, const GpuTimeline* reader);
// Runs the queued work of every device that writes `storage` (a sync point on it).
void finishWritesToLocked(const TextureStorage& storage);

// The memory a device's copy reads: the source itself, or, while another device still has work
// queued that writes it, the source as it is now (the copy runs before that work completes).
std::shared_ptr<TextureStorage> sourceForCopy(const std::shared_ptr<TextureStorage>& source, const GpuTimeline* reader);

// A reader of GPU memory outside the devices that write it (GL taking a Direct3D surface at a bind,
// an acquire, a lock): due work runs first, and the lock is held while it reads.
class GpuRead {
 public:
  GpuRead() : lock_(gpuMutex()) { runDueWorkLocked(); }
  // A sync point that completes the writers of `storage` first (a WGL lock, a test's read-back).
  explicit GpuRead(const TextureStorage& storage) : lock_(gpuMutex()) {
    runDueWorkLocked();
    finishWritesToLocked(storage);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// What a decoder writes into one plane of one slice (tight rows of the plane's width, taken at the
// call), as GPU work of `gpu`. False, and nothing queued, for a slice or plane the storage lacks.
bool submitPlaneWrite(GpuTimeline& gpu, const std::shared_ptr<TextureStorage>& storage, unsigned slice, int plane,
                      const uint8_t* src, unsigned srcPitch);

// Milliseconds after which submitted work completes on its own (0: at once); the process's driver
// profile gives the value it starts with.
int gpuDelayMs();
void setGpuDelayMs(int ms);
// Every device's queued work runs now.
void finishAllGpuWork();

// Picture bytes the CPU read or wrote through a mapping of a texture or a locked surface.
void countCpuPictureBytes(uint64_t bytes, std::atomic<uint64_t>* device);
uint64_t cpuPictureBytes();
void resetCpuPictureBytes();
// The engine's stand-ins for GPU work (its video processor) map textures on the CPU; inside such a
// scope on a thread the mapping is GPU work and is not counted.
bool inEmulatedGpuWork();

}  // namespace winsim_impl

// Brackets CPU code that stands in for GPU work (no header: the engine declares them itself where
// it runs on the simulation).
extern "C" void winsimBeginEmulatedGpuWork();
extern "C" void winsimEndEmulatedGpuWork();
