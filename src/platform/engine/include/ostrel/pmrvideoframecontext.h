#pragma once
// Per-frame context the engine delivers with each decoded frame.

#include <cstdint>
#include <memory>

// Transform record of a frame (read only for the library).
struct VideoTransformData {
  uint8_t kind = 0;              // 0: this record applies; anything else: ignore it
  uint8_t mirrorHorizontal = 0;  // non-zero: mirror left-right once more
  uint8_t mirrorVertical = 0;    // non-zero: mirror top-bottom
  uint8_t hasPerspective = 0;    // non-zero: `perspective` is valid
  float perspective[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // 3x3, column-major
};

class PmrVideoFrameContext {
 public:
  // Bits of `flags`.
  static constexpr uint32_t kFlagLandscapeFlip = 1u << 1;
  static constexpr uint32_t kFlagMirror = 1u << 2;

  // Orientation codes: device 8/16/24 and camera 32/64/96 name the quarter turns; others mean none.
  PmrVideoFrameContext() = default;
  PmrVideoFrameContext(uint16_t cameraOrientation, uint16_t deviceOrientation, uint32_t flagWord = 0)
      : camera_(cameraOrientation), device_(deviceOrientation), flags(flagWord) {}
  virtual ~PmrVideoFrameContext() = default;

  uint16_t cameraOrientation() const { return camera_; }
  uint16_t deviceOrientation() const { return device_; }
  void setCameraOrientation(uint16_t code) { camera_ = code; }
  void setDeviceOrientation(uint16_t code) { device_ = code; }

  bool landscapeFlip() const { return (flags & kFlagLandscapeFlip) != 0; }
  bool mirror() const { return (flags & kFlagMirror) != 0; }

  // Sets `transform` to a record owned by this context (or clears it with nullptr).
  void setTransform(const VideoTransformData* data) {
    if (data) {
      ownedTransform_ = std::make_unique<VideoTransformData>(*data);
      transform = ownedTransform_.get();
    } else {
      ownedTransform_.reset();
      transform = nullptr;
    }
  }

 private:
  uint16_t camera_ = 0;
  uint16_t device_ = 0;
  std::unique_ptr<VideoTransformData> ownedTransform_;

 public:
  uint32_t flags = 0;
  uint8_t landscapeFlipEnabled = 0;
  // May be null. Points to ownedTransform_ when set through setTransform(), or to engine memory that
  // lives at least as long as the context.
  const VideoTransformData* transform = nullptr;
};
