/*
 * Implements the frame buffers that pass pixels between producers and consumers. A shared base
 * counts live instances, announces each destruction to an optional process-wide observer, and
 * finds planes inside one contiguous block by format, size and data length. The variants either
 * own zeroed memory, borrow a caller's memory until a release callback runs, or describe a
 * hardware frame. Copies out of a buffer collect pointers and strides through planeData() and
 * planeStride(), then hand them to the static copy routines, which check every plane before
 * writing a byte.
 */
#include "ostrel/txvideoimagebuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int64_t> g_liveBuffers{0};

// guards: g_deathObserver (set rarely, read in every destructor; a copy is taken under the lock)
std::mutex g_observerMutex;
TxVideoImageBuffer::DeathObserver g_deathObserver;
// Lets destructors skip g_observerMutex entirely while no observer is installed.
std::atomic<bool> g_hasObserver{false};

}  // namespace

TxVideoImageBuffer::TxVideoImageBuffer() { g_liveBuffers.fetch_add(1, std::memory_order_relaxed); }

// Runs after the derived destructor, so the derived members are already gone, and a wrapped
// buffer's release callback has already been called, when the observer gets the pointer. The
// observer should treat it as an identity, not as a usable frame.
TxVideoImageBuffer::~TxVideoImageBuffer() {
  if (g_hasObserver.load(std::memory_order_acquire)) {
    DeathObserver observer;
    {
      std::lock_guard<std::mutex> lock(g_observerMutex);
      observer = g_deathObserver;
    }
    // Called outside the lock, so an observer may itself call setDeathObserver() without
    // deadlocking. The copy can be empty if the observer was cleared between the flag check and
    // the lock.
    if (observer) observer(this);
  }
  // Decremented after the observer returns; the release order pairs with the acquire in
  // liveCount(), so a thread that reads the lowered count also sees the observer's effects.
  g_liveBuffers.fetch_sub(1, std::memory_order_release);
}

int64_t TxVideoImageBuffer::liveCount() { return g_liveBuffers.load(std::memory_order_acquire); }

// An empty function uninstalls the observer. A destructor that has already taken its copy may
// still call the old one after this returns, so whatever the observer captures must outlive such
// calls.
void TxVideoImageBuffer::setDeathObserver(DeathObserver observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_hasObserver.store(static_cast<bool>(observer), std::memory_order_release);
  g_deathObserver = std::move(observer);
}

int TxVideoImageBuffer::planeCount() const { return TxPixelFormatEx(format()).planeCount(); }

// Assumes the planes lie back to back without row padding and sums the sizes of the earlier ones.
// With rows of 4, 2 and 2 bytes and heights of 4, 2 and 2, plane 2 starts at 16 + 4 = 20 and ends
// at 24, so a dataSize() of 23 yields null for that plane while planes 0 and 1 stay reachable.
uint8_t* TxVideoImageBuffer::planeData(int plane) const {
  const TxPixelFormatEx fmt(format());
  uint8_t* p = data();
  if (!p || plane < 0 || plane >= fmt.planeCount()) return nullptr;
  const TxVideoSize s = size();
  int64_t offset = 0;
  // Summed in 64 bits so that large dimensions cannot wrap before the comparison with dataSize().
  for (int i = 0; i < plane; ++i) {
    offset += static_cast<int64_t>(fmt.bytesPerLine(s.width, i)) * fmt.planeHeight(s.height, i);
  }
  const int64_t end = offset + static_cast<int64_t>(fmt.bytesPerLine(s.width, plane)) *
                                   fmt.planeHeight(s.height, plane);
  if (end > dataSize()) return nullptr;  // a short buffer has no such plane
  return p + offset;
}

int TxVideoImageBuffer::planeStride(int plane) const {
  return TxPixelFormatEx(format()).bytesPerLine(size().width, plane);
}

// The base has no texture path and reports failure without touching the destination.
bool TxVideoImageBuffer::copyToTextures(ID3D11Texture2D* /*dst*/[4]) { return false; }

bool TxVideoImageBuffer::copyToPlanes(uint8_t* dst[4], int stride[4]) {
  const TxPixelFormatEx fmt(format());
  const int n = fmt.planeCount();
  // The local arrays hold four entries, so a larger plane count must be refused before the loop.
  if (n <= 0 || n > 4 || !dst || !stride) return false;
  const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  int srcStride[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    src[i] = planeData(i);
    srcStride[i] = planeStride(i);
    if (!src[i]) return false;
  }
  const TxVideoSize s = size();
  return Copy(static_cast<TxPixelFormat>(fmt.code()), s.width, s.height, src, srcStride, dst, stride);
}

// Like copyToPlanes(), but rows[i] caps the lines written to plane i, and a destination stride
// shorter than the picture's row is accepted.
bool TxVideoImageBuffer::copyToPlanesWithin(uint8_t* dst[4], int stride[4], const int rows[4]) {
  const TxPixelFormatEx fmt(format());
  const int n = fmt.planeCount();
  if (n <= 0 || n > 4 || !dst || !stride || !rows) return false;
  const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  int srcStride[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    src[i] = planeData(i);
    srcStride[i] = planeStride(i);
    if (!src[i]) return false;
  }
  const TxVideoSize s = size();
  return CopyWithin(static_cast<TxPixelFormat>(fmt.code()), s.width, s.height, src, srcStride, dst, stride,
                    rows);
}

bool TxVideoImageBuffer::CopyWithin(TxPixelFormat format, int width, int height, const uint8_t* const src[4],
                                    const int srcStride[4], uint8_t* const dst[4], const int dstStride[4],
                                    const int dstRows[4]) {
  const TxPixelFormatEx fmt(format);
  const int n = fmt.planeCount();
  if (n <= 0 || width <= 0 || height <= 0 || !src || !dst || !srcStride || !dstStride || !dstRows) return false;
  for (int i = 0; i < n; ++i) {
    const int row = fmt.bytesPerLine(width, i);
    // A destination stride below the row size is allowed here, unlike in Copy(); only the source
    // must hold full rows.
    if (!src[i] || !dst[i] || srcStride[i] < row || dstStride[i] <= 0 || dstRows[i] < 0) return false;
  }
  for (int i = 0; i < n; ++i) {
    // Crops at the right and bottom instead of failing: a 100-byte row and 50 lines going into a
    // stride of 64 and 30 rows copies 64 bytes of each of the first 30 lines.
    const size_t bytes = static_cast<size_t>(std::min(fmt.bytesPerLine(width, i), dstStride[i]));
    const int rows = std::min(fmt.planeHeight(height, i), dstRows[i]);
    for (int y = 0; y < rows; ++y) {
      std::memcpy(dst[i] + static_cast<ptrdiff_t>(y) * dstStride[i],
                  src[i] + static_cast<ptrdiff_t>(y) * srcStride[i], bytes);
    }
  }
  return true;
}

bool TxVideoImageBuffer::Copy(TxPixelFormat format, int width, int height, const uint8_t* const src[4],
                              const int srcStride[4], uint8_t* const dst[4], const int dstStride[4]) {
  const TxPixelFormatEx fmt(format);
  const int n = fmt.planeCount();
  if (n <= 0 || width <= 0 || height <= 0 || !src || !dst || !srcStride || !dstStride) return false;
  for (int i = 0; i < n; ++i) {
    const int row = fmt.bytesPerLine(width, i);
    if (!src[i] || !dst[i] || srcStride[i] < row || dstStride[i] < row) return false;
  }
  for (int i = 0; i < n; ++i) {
    const int row = fmt.bytesPerLine(width, i);
    const int rows = fmt.planeHeight(height, i);
    // With no padding on either side the plane is one block, so a single memcpy does. Otherwise
    // rows are copied one by one, leaving the destination's padding bytes untouched.
    if (srcStride[i] == row && dstStride[i] == row) {
      std::memcpy(dst[i], src[i], static_cast<size_t>(row) * rows);
      continue;
    }
    for (int y = 0; y < rows; ++y) {
      std::memcpy(dst[i] + static_cast<ptrdiff_t>(y) * dstStride[i],
                  src[i] + static_cast<ptrdiff_t>(y) * srcStride[i], static_cast<size_t>(row));
    }
  }
  return true;
}

// --- TxSoftwareVideoBuffer ---

std::shared_ptr<TxSoftwareVideoBuffer> TxSoftwareVideoBuffer::create(int format, int width, int height) {
  const TxPixelFormatEx fmt(format);
  if (fmt.planeCount() <= 0 || width < 1 || height < 1) return nullptr;
  // dataSize_ is an int, so a larger frame would be truncated by the constructor's cast.
  if (fmt.frameSize(width, height) > INT32_MAX) return nullptr;
  return std::shared_ptr<TxSoftwareVideoBuffer>(new TxSoftwareVideoBuffer(fmt, width, height));
}

// bytes_ is sized from dataSize_, so dataSize_ must stay declared before it in the class. The
// trailing () zeroes the memory.
TxSoftwareVideoBuffer::TxSoftwareVideoBuffer(const TxPixelFormatEx& format, int width, int height)
    : format_(format),
      width_(width),
      height_(height),
      dataSize_(static_cast<int>(format.frameSize(width, height))),
      bytes_(new uint8_t[static_cast<size_t>(dataSize_)]()) {}

TxSoftwareVideoBuffer::~TxSoftwareVideoBuffer() = default;

// --- TxWrappedVideoBuffer ---

std::shared_ptr<TxWrappedVideoBuffer> TxWrappedVideoBuffer::wrap(int format, int width, int height,
                                                                 uint8_t* data, int dataSize,
                                                                 Release release) {
  // On refusal the release callback is not called, so the caller still has to free the memory.
  if (TxPixelFormatEx(format).planeCount() <= 0 || dataSize < 0) return nullptr;
  return std::shared_ptr<TxWrappedVideoBuffer>(
      new TxWrappedVideoBuffer(format, width, height, data, dataSize, std::move(release)));
}

std::shared_ptr<TxWrappedVideoBuffer> TxWrappedVideoBuffer::wrapPlanes(int format, int width, int height,
                                                                       uint8_t* const planes[4],
                                                                       const int strides[4], Release release) {
  const TxPixelFormatEx fmt(format);
  const int n = fmt.planeCount();
  if (n <= 0 || n > 4 || width < 1 || height < 1 || !planes || !strides) return nullptr;
  int64_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    if (!planes[i] || strides[i] < fmt.bytesPerLine(width, i)) return nullptr;
    // Counts padding too: 1920x1080 NV12 with both strides 2048 gives 2048 * 1080 + 2048 * 540 =
    // 3317760 bytes. The planes may be separate allocations, so this total does not promise one
    // contiguous block behind planes[0].
    bytes += int64_t(strides[i]) * fmt.planeHeight(height, i);
  }
  if (bytes > INT32_MAX) return nullptr;
  std::shared_ptr<TxWrappedVideoBuffer> b(
      new TxWrappedVideoBuffer(format, width, height, planes[0], int(bytes), std::move(release)));
  b->strided_ = true;
  for (int i = 0; i < n; ++i) {
    b->planes_[i] = planes[i];
    b->strides_[i] = strides[i];
  }
  return b;
}

// Strided buffers answer from the stored pointers, because the base's offset arithmetic knows
// nothing of padding or separate planes.
uint8_t* TxWrappedVideoBuffer::planeData(int plane) const {
  if (!strided_) return TxVideoImageBuffer::planeData(plane);
  return plane >= 0 && plane < 4 ? planes_[plane] : nullptr;
}

int TxWrappedVideoBuffer::planeStride(int plane) const {
  if (!strided_) return TxVideoImageBuffer::planeStride(plane);
  return plane >= 0 && plane < 4 ? strides_[plane] : 0;
}

TxWrappedVideoBuffer::TxWrappedVideoBuffer(int format, int width, int height, uint8_t* data,
                                           int dataSize, Release release)
    : format_(format),
      width_(width),
      height_(height),
      data_(data),
      dataSize_(dataSize),
      release_(std::move(release)) {}

TxWrappedVideoBuffer::~TxWrappedVideoBuffer() {
  // Gets the data pointer given at wrap time, which is planes[0] for a buffer made by
  // wrapPlanes(); the callback must free any other planes by itself.
  if (release_) release_(data_);
}

// --- TxHardwareVideoImageBuffer ---

TxHardwareVideoImageBuffer::TxHardwareVideoImageBuffer(Desc desc)
    : desc_(std::move(desc)), pixelFormatEx_(desc_.swFormat) {}

TxHardwareVideoImageBuffer::~TxHardwareVideoImageBuffer() {
  if (desc_.release) desc_.release();
}

int TxHardwareVideoImageBuffer::bytesPerLine(int plane) const {
  if (plane < 0 || plane >= 4) return 0;
  // A stride that is zero or negative counts as unset and falls back to the row size computed from
  // the software format.
  if (desc_.strides[plane] > 0) return desc_.strides[plane];
  return pixelFormatEx_.bytesPerLine(desc_.width, plane);
}

float TxHardwareVideoImageBuffer::displayAspectRatio() const {
  if (desc_.displayAspectRatio > 0.0f) return desc_.displayAspectRatio;
  // Assumes square pixels when no ratio was given: 720x576 yields 1.25. A height of zero yields 0
  // instead of dividing.
  return desc_.height > 0 ? static_cast<float>(desc_.width) / static_cast<float>(desc_.height) : 0.0f;
}
