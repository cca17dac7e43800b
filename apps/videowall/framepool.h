#pragma once
// Recycled frame memory of one stream, as a decoder's frame pool: a frame's bytes return to the pool
// when the last holder of the frame lets go, on whatever thread that is (the dispatch thread, as a
// rule). The pool outlives its stream while frames are still out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> create(int format, int width, int height) {
    return std::shared_ptr<FramePool>(new FramePool(format, width, height));
  }

  // A frame of the pool's format and size with undefined contents, or null when the format is not
  // a software format.
  std::shared_ptr<TxWrappedVideoBuffer> acquire() {
    if (bytes_ <= 0) return nullptr;
    std::unique_ptr<uint8_t[]> block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) block.reset(new uint8_t[static_cast<size_t>(bytes_)]);
    uint8_t* raw = block.release();
    std::weak_ptr<FramePool> weak = shared_from_this();
    auto buffer = TxWrappedVideoBuffer::wrap(format_, width_, height_, raw, static_cast<int>(bytes_),
                                             [weak](uint8_t* data) {
                                               std::unique_ptr<uint8_t[]> back(data);
                                               if (auto pool = weak.lock()) pool->giveBack(std::move(back));
                                             });
    if (!buffer) delete[] raw;
    return buffer;
  }

  int format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  FramePool(int format, int width, int height)
      : format_(format), width_(width), height_(height),
        bytes_(TxPixelFormatEx(format).frameSize(width, height)) {}

  void giveBack(std::unique_ptr<uint8_t[]> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(block));
  }

  static constexpr size_t kMaxFree = 4;
  const int format_, width_, height_;
  const int64_t bytes_;
  std::mutex mutex_;  // guards: free_
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};
