/*
 * Produces frames on background threads at each stream's own rate and hands them to one feed
 * function. The engine deals shared streams out to a fixed set of delivery threads and appends a
 * further thread for each dedicated stream; a thread owns its streams and keeps a due time for
 * each. Streams have to be added before start(), because the running threads read their lists
 * without a lock. Pausing and counting go through atomics in the stream, which the engine finds by
 * uid. stop() joins the threads, so no feed call is under way once it returns.
 */
#include "mediaengine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>

#include "framepool.h"

using Clock = std::chrono::steady_clock;

// Reads info_ from here on, because the parameter has been moved from. The context is completed
// before it is stored, and the engine passes that same object along with each frame.
Stream::Stream(StreamInfo info) : info_(std::move(info)) {
  auto ctx = std::make_shared<PmrVideoFrameContext>(info_.cameraOrientation, info_.deviceOrientation,
                                                    info_.flags);
  ctx->landscapeFlipEnabled = info_.landscapeFlipEnabled ? 1 : 0;
  if (info_.transformMirrorVertical) {
    VideoTransformData td;
    td.mirrorVertical = 1;
    ctx->setTransform(&td);
  }
  context_ = std::move(ctx);
}

Stream::~Stream() = default;

// The last place goes to the shared screen and the others take the rows in turn. A count of 9
// gives the eight rows and the screen; a count of 12 gives the eight rows, Ada-2, Ben-2, Cleo-2
// and the screen.
std::vector<StreamInfo> syntheticParticipants(int count) {
  struct Row {
    const char* name;
    int w, h, format;
    double fps;
    uint16_t camera, device;
    uint32_t flags;
    bool vmirror;
  };
  // The first rows are the 3x3 wall the tests check; later ones cycle with plain orientation.
  static constexpr Row kRows[] = {
      {"Ada", 1280, 720, 0, 30, 0, 0, 0, false},
      {"Ben", 640, 360, 23, 30, 0, 0, PmrVideoFrameContext::kFlagMirror, false},
      {"Cleo", 1920, 1080, 0, 24, 0, 24, 0, false},
      {"Dev", 320, 180, 28, 15, 32, 0, 0, false},
      {"Eve", 960, 540, 23, 25, 0, 0, 0, false},
      {"Finn", 480, 270, 28, 30, 0, 0, 0, true},
      {"Gus", 1600, 900, 0, 20, 96, 0, 0, false},
      {"Hana", 800, 450, 23, 30, 0, 0, 0, false},
  };
  constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  std::vector<StreamInfo> out;
  for (int i = 0; i < count; ++i) {
    StreamInfo s;
    s.uid = 1001 + i;
    const bool share = count > 1 && i == count - 1;
    if (share) {
      s.name = "Screen";
      s.width = 1920;
      s.height = 1080;
      s.format = 28;
      s.fps = 10;
      s.shareScreen = true;
    } else {
      const Row& r = kRows[i % kRowCount];
      s.name = i < kRowCount ? QString(r.name) : QString("%1-%2").arg(r.name).arg(i / kRowCount + 1);
      s.width = r.w;
      s.height = r.h;
      s.format = r.format;
      s.fps = r.fps;
      if (i < kRowCount) {
        s.cameraOrientation = r.camera;
        s.deviceOrientation = r.device;
        s.flags = r.flags;
        s.transformMirrorVertical = r.vmirror;
      }
    }
    out.push_back(s);
  }
  return out;
}

namespace {

// Draws the pattern once and makes each frame as a copy of it with the moving square at its place,
// as cheap as a decoder writing into pooled frames. Like a real camera it delivers the picture turned
// by its mount, which its frame context's codes describe, so that it shows upright once turned back.
class SyntheticStream : public Stream {
 public:
  // The base class is built first, so info_ and context() are ready for the members below, while
  // the parameter is already moved from.
  explicit SyntheticStream(StreamInfo info)
      : Stream(std::move(info)),
        pool_(FramePool::create(info_.format, info_.width, info_.height)),
        mount_(ostrel::cameraMountOf(*context())) {
    ostrel::TestPattern p;
    p.uid = info_.uid;
    p.mount = mount_;
    p.drawMovingSquare = false;
    base_ = ostrel::makeTestPatternBuffer(info_.format, info_.width, info_.height, p);
  }

  std::shared_ptr<TxVideoImageBuffer> next(double* periodMs) override {
    *periodMs = 1000.0 / info_.fps;
    // The period is set before either null return, so the stream keeps its schedule. index_ does
    // not advance then, and the square goes on from where it was.
    if (!base_) return nullptr;
    auto frame = pool_->acquire();
    if (!frame) return nullptr;
    // Copying the whole picture also wipes the square that an earlier use of the pooled buffer
    // left in it.
    std::memcpy(frame->data(), base_->data(), static_cast<size_t>(base_->dataSize()));
    const int w = ostrel::uprightSize(info_.width, info_.height, mount_).width;
    const int m = ostrel::testPatternMarkerSize(info_.width, info_.height);
    const int side = std::max(2, m / 2);
    // The distance the square can travel with one marker's width kept free at both ends. In a
    // picture too narrow for that it is 0 or less, and no square is drawn.
    const int track = w - 2 * m - side;
    if (track > 0) {
      const int period = 2 * track;
      // Moves w / 120 pixels a frame, at least 1, and turns back at the end: an upright width of
      // 1280 gives steps of 10. With a track of 100 the position wraps at 200, and 130 is folded
      // to 200 - 130 = 70.
      int pos = static_cast<int>(index_ * static_cast<uint32_t>(std::max(1, w / 120)) %
                                 static_cast<uint32_t>(period));
      if (pos > track) pos = period - pos;
      ostrel::fillUprightRect(*frame, mount_, m + pos, (m - side) / 2, side, side, ostrel::Rgb{255, 255, 255});
    }
    // Counted from the frame index, not from a clock: at 25 frames a second the frame with index 3
    // gets 120 ms, however late it is made.
    frame->setTimestamp(static_cast<int64_t>(index_ * *periodMs));
    ++index_;
    return frame;
  }

 private:
  std::shared_ptr<FramePool> pool_;
  const ostrel::CameraMount mount_;
  std::shared_ptr<TxSoftwareVideoBuffer> base_;
  uint32_t index_ = 0;
};

}  // namespace

std::unique_ptr<Stream> makeSyntheticStream(const StreamInfo& info) {
  return std::make_unique<SyntheticStream>(info);
}

// Runs its streams, each on its own schedule: a frame when it is due, then the next due time one
// period later (so pacing does not drift); a stream that fell more than a period behind starts over
// from now instead of bursting.
class MediaEngine::DeliveryThread {
 public:
  // Keeps a reference to the engine's feed_, which is declared before threads_ and so is destroyed
  // after them.
  explicit DeliveryThread(const Feed& feed) : feed_(feed) {}
  ~DeliveryThread() { stop(); }

  void add(std::unique_ptr<Stream> s) { streams_.push_back(std::move(s)); }
  const std::vector<std::unique_ptr<Stream>>& streams() const { return streams_; }

  void start() {
    if (thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
  }

  // The flag is set under the mutex so that the thread cannot miss the wake-up between testing it
  // and going to sleep. A round of frames already begun is finished before the join returns.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // Makes all streams due at once. The list must not be empty, since the smallest due time is
    // dereferenced; MediaEngine::start() skips threads without streams for that reason.
    std::vector<Clock::time_point> due(streams_.size(), Clock::now());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      const auto next = *std::min_element(due.begin(), due.end());
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
      // Frames are made and fed without the lock, so stop() can set its flag meanwhile.
      lock.unlock();
      const auto now = Clock::now();
      for (size_t i = 0; i < streams_.size(); ++i) {
        if (due[i] > now) continue;
        Stream& s = *streams_[i];
        // Used while the stream is paused, when next() is not called to set a period. The schedule
        // moves on regardless, so no backlog has built up when the pause ends.
        double periodMs = 1000.0 / std::max(1.0, s.info().fps);
        if (!s.paused.load()) {
          auto frame = s.next(&periodMs);
          if (frame) {
            s.produced.fetch_add(1);
            feed_(frame, s.context(), s.info().uid);
          }
        }
        // The limits keep a tiny period from spinning the thread and turn the infinite one of a
        // frame rate of 0 into one second.
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(std::clamp(periodMs, 1.0, 1000.0)));
        due[i] += period;
        // With a period of 40 ms and a frame due at 100, a round at 170 sets 140, which is made up
        // for right away. At 250, 140 + 40 is already past, so the next frame is due at 290.
        if (due[i] + period < now) due[i] = now + period;
      }
      lock.lock();
    }
  }

  const Feed& feed_;
  std::vector<std::unique_ptr<Stream>> streams_;  // fixed once started
  std::thread thread_;
  std::mutex mutex_;  // guards: stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
};

// At least one shared thread is made, so the index and the modulo in addShared() hold even for a
// request of 0.
MediaEngine::MediaEngine(Feed feed, int sharedThreads)
    : feed_(std::move(feed)), sharedThreads_(std::max(1, sharedThreads)) {
  for (int i = 0; i < sharedThreads_; ++i) threads_.push_back(std::make_unique<DeliveryThread>(feed_));
}

MediaEngine::~MediaEngine() { stop(); }

// nextShared_ wraps at sharedThreads_ and not at the size of threads_, so dedicated threads,
// appended behind the shared ones, get no shared stream.
void MediaEngine::addShared(std::unique_ptr<Stream> stream) {
  threads_[static_cast<size_t>(nextShared_)]->add(std::move(stream));
  nextShared_ = (nextShared_ + 1) % sharedThreads_;
}

void MediaEngine::addDedicated(std::unique_ptr<Stream> stream) {
  threads_.push_back(std::make_unique<DeliveryThread>(feed_));
  threads_.back()->add(std::move(stream));
}

void MediaEngine::start() {
  for (auto& t : threads_) {
    if (!t->streams().empty()) t->start();
  }
}

void MediaEngine::stop() {
  for (auto& t : threads_) t->stop();
}

std::vector<StreamInfo> MediaEngine::streams() const {
  std::vector<StreamInfo> out;
  for (const auto& t : threads_) {
    for (const auto& s : t->streams()) out.push_back(s->info());
  }
  // Dealing the streams out mixes their order: two shared threads hold 1001, 1003 and 1002, 1004.
  // Sorting by uid restores it.
  std::sort(out.begin(), out.end(), [](const StreamInfo& a, const StreamInfo& b) { return a.uid < b.uid; });
  return out;
}

// Takes no lock, relying on the lists staying unchanged once the threads run. The thread goes on
// owning the stream returned.
Stream* MediaEngine::find(long long uid) const {
  for (const auto& t : threads_) {
    for (const auto& s : t->streams()) {
      if (s->info().uid == uid) return s.get();
    }
  }
  return nullptr;
}

bool MediaEngine::setPaused(long long uid, bool paused) {
  Stream* s = find(uid);
  if (!s) return false;
  s->paused.store(paused);
  return true;
}

bool MediaEngine::isPaused(long long uid) const {
  const Stream* s = find(uid);
  return s && s->paused.load();
}

// An unknown uid gives 0, the same as a stream that has made nothing yet.
uint64_t MediaEngine::produced(long long uid) const {
  const Stream* s = find(uid);
  return s ? s->produced.load() : 0;
}
