#pragma once
// A render target for tests and benchmarks: records what the item manager hands it, on which
// thread, and lets a test wait for it on a condition variable.
//
// It is a QObject with the target interface as its second base, as real targets are, so its
// qt_metacast answers the interface's name.

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "txvideoframedispatcher.h"
#include "txvideorenderproxyitem.h"

namespace ovktest {

class FakeRenderTarget : public QObject, public TxVideoRenderProxyItem {
  Q_OBJECT
  Q_INTERFACES(TxVideoRenderProxyItem)
 public:
  // One call of preProcessVideoFrame or postProcessVideoFrame.
  struct Seen {
    std::shared_ptr<TxVideoFramePacket> packet;  // kept only while keepPackets() is on
    const TxVideoFramePacket* packetAddress = nullptr;
    long long packetUid = 0;
    long long boundUid = 0;    // what uid() answered at the time
    bool hadBuffer = false;    // the engine buffer was still there
    int width = 0;             // of the buffer, when there was one
    int height = 0;
    int64_t bufferStamp = 0;   // the buffer's timestamp, when there was one
    std::thread::id thread;
  };

  explicit FakeRenderTarget(qint64 uid = 0, QObject* parent = nullptr);
  ~FakeRenderTarget() override;

  qint64 uid() override;
  QString uidString() override;
  void setUid(qint64 uid);
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;

  // Off: only the counters move (cheap enough for benchmarks). On by default.
  void setRecording(bool on) { recording_.store(on); }
  // On: every Seen keeps its packet alive. Off by default, so the test does not hold frames.
  void setKeepPackets(bool on) { keepPackets_.store(on); }
  // Run inside the frame operations, on the thread that calls them (set before frames flow).
  std::function<void(TxVideoFramePacket&)> onPrepare;
  std::function<void(TxVideoFramePacket&)> onShow;

  int preparedCount() const { return prepared_.load(); }
  int shownCount() const { return shown_.load(); }
  std::vector<Seen> prepared() const;
  std::vector<Seen> shown() const;
  void clearRecords();

  // Waits until postProcessVideoFrame ran at least n times in all (preProcessVideoFrame for
  // waitForPrepared). On the application's main thread it keeps processing events meanwhile, since
  // that is where the frames are shown.
  bool waitForFrames(int n, int timeoutMs = 5000);
  bool waitForPrepared(int n, int timeoutMs = 5000);

  // Targets alive in the process.
  static int liveCount();

 private:
  Seen describe(const std::shared_ptr<TxVideoFramePacket>& packet);
  bool waitForCount(const std::atomic<int>& counter, int n, int timeoutMs);

  std::mutex idMutex_;  // guards: uid_ (the id lock every target has)
  qint64 uid_;
  std::atomic<bool> recording_{true};
  std::atomic<bool> keepPackets_{false};
  std::atomic<int> prepared_{0};
  std::atomic<int> shown_{0};
  mutable std::mutex mutex_;  // guards: preparedRecords_, shownRecords_
  std::condition_variable cv_;
  std::vector<Seen> preparedRecords_;
  std::vector<Seen> shownRecords_;
};

}  // namespace ovktest
