#pragma once
// The marks every interop resource carries, whatever its API: closing (the stream ends), UI closing
// (the target showing it goes away) and map failed (the engine stops using the interop for the
// stream). They are atomics: the engine raises them from other threads than the GL thread that reads them.

#include <atomic>

namespace TxSurfaceInterop {

class ResourceMarks {
 public:
  // Reported by a resource whose map failed for a reason other than closing: the engine then
  // delivers CPU planes for the stream.
  void set_surface_map_failed() { mapFailed_.store(true); }
  bool surface_map_failed() const { return mapFailed_.load(); }
  bool is_starting_close() const { return closing_.load(); }
  bool is_starting_close_ui() const { return closingUi_.load(); }

 protected:
  void raise_starting_close() { closing_.store(true); }
  void store_starting_close_ui(bool closing) { closingUi_.store(closing); }
  // Stores the UI-closing mark and returns the one it replaces (one atomic step).
  bool exchange_starting_close_ui(bool closing) { return closingUi_.exchange(closing); }

 private:
  std::atomic<bool> closing_{false};
  std::atomic<bool> closingUi_{false};
  std::atomic<bool> mapFailed_{false};
};

// The engine's one rule for what a failed map means for a stream, written once for both APIs:
// a surface interop latches the first failure any of its resources reports (MapFailureLatch), and
// its stream then shows CPU planes for good (CpuFallback), saying why once.
class MapFailureLatch {
 public:
  // After a resource's map: keeps its report.
  void note(const ResourceMarks& resource) {
    if (resource.surface_map_failed()) failed_.store(true);
  }
  bool failed() const { return failed_.load(); }

 private:
  std::atomic<bool> failed_{false};  // set on a GL thread, read by the stream's delivery thread
};

// The stream's decision, on its delivery thread: true from the first frame that has no usable
// interop (none built, its map failed, hardware output off) on.
class CpuFallback {
 public:
  // `stream` names the stream in the one WARN ("[D3D11 stream]"), `self` is the stream;
  // `noInterop` says why there is no interop when the stream knows (the default: "no surface interop").
  bool decide(const char* stream, bool haveInterop, bool interopFailed, bool hardwareOutput, const void* self,
              const char* noInterop = nullptr);
  bool active() const { return cpu_; }

 private:
  bool cpu_ = false;
};

}  // namespace TxSurfaceInterop
