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

}  // namespace TxSurfaceInterop
