#pragma once
// The demo's media engine: streams of decoded frames, produced on a few delivery threads and paced
// to each stream's frame rate, handed on through a feed function (the frame dispatcher's
// feedVideoFrame in practice).
//
// Threads: construction, add*(), start(), stop() and destruction on the owner's thread; setPaused()
// and the counters from any thread; the feed function runs on the delivery threads.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class PmrVideoFrameContext;
class TxVideoImageBuffer;

struct StreamInfo {
  long long uid = 0;
  QString name;
  int width = 0;
  int height = 0;
  int format = 0;           // engine pixel-format code
  double fps = 0;
  uint16_t cameraOrientation = 0;
  uint16_t deviceOrientation = 0;
  uint32_t flags = 0;       // PmrVideoFrameContext flag bits
  bool landscapeFlipEnabled = false;
  bool transformMirrorVertical = false;
  bool shareScreen = false;
  QString file;             // empty for synthetic streams
};

// One source of frames. next() runs on its delivery thread only.
class Stream {
 public:
  explicit Stream(StreamInfo info);
  virtual ~Stream();
  const StreamInfo& info() const { return info_; }
  const std::shared_ptr<PmrVideoFrameContext>& context() const { return context_; }
  // The next frame, or null when none could be made this time; *periodMs is the time until the
  // frame after it.
  virtual std::shared_ptr<TxVideoImageBuffer> next(double* periodMs) = 0;

  std::atomic<bool> paused{false};
  std::atomic<uint64_t> produced{0};

 protected:
  StreamInfo info_;

 private:
  std::shared_ptr<PmrVideoFrameContext> context_;
};

// The default set of synthetic participants: sizes from 320x180 to 1920x1080, formats 0/23/28,
// frame rates 15..30, a few turned or mirrored, the last one a shared screen.
std::vector<StreamInfo> syntheticParticipants(int count);
std::unique_ptr<Stream> makeSyntheticStream(const StreamInfo& info);

class MediaEngine {
 public:
  using Feed = std::function<void(const std::shared_ptr<TxVideoImageBuffer>&,
                                  const std::shared_ptr<PmrVideoFrameContext>&, long long uid)>;
  MediaEngine(Feed feed, int sharedThreads);
  ~MediaEngine();  // stops

  // Streams sharing the engine's delivery threads (round robin).
  void addShared(std::unique_ptr<Stream> stream);
  // A stream with a delivery thread of its own (file decoding, which may be slow).
  void addDedicated(std::unique_ptr<Stream> stream);
  void start();
  void stop();

  std::vector<StreamInfo> streams() const;
  bool setPaused(long long uid, bool paused);
  bool isPaused(long long uid) const;
  uint64_t produced(long long uid) const;

 private:
  class DeliveryThread;
  Stream* find(long long uid) const;
  Feed feed_;
  std::vector<std::unique_ptr<DeliveryThread>> threads_;
  int sharedThreads_;
  int nextShared_ = 0;
};
