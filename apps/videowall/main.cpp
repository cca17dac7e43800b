// First, minimal video wall: synthetic participants fed through the frame dispatcher; each tile
// shows the newest frame of its uid. The full demo replaces the drawing with the library's targets.
#include <QApplication>
#include <QCommandLineParser>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include "txvideoframedispatcher.h"

namespace {

// Keeps the newest BGRA frame of each uid as a QImage (dispatch thread writes, GUI thread reads).
class LatestFrames : public TxAbstractVideoFrameProcesser {
 public:
  void processVideoFrames(TxVideoFrameBatch frames) override {
    for (auto& [uid, packet] : frames) {
      if (!packet->buffer || packet->buffer->format() != TX_PIX_FMT_BGRA) continue;
      const TxVideoSize s = packet->buffer->size();
      QImage img(packet->buffer->data(), s.width, s.height, s.width * 4, QImage::Format_RGB32);
      std::lock_guard<std::mutex> lock(mutex_);
      images_[uid] = img.copy();
      ++received_[uid];
    }
  }
  std::map<long long, QImage> images() {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_;
  }
  std::map<long long, int> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;  // guards: images_, received_
  std::map<long long, QImage> images_;
  std::map<long long, int> received_;
};

class Wall : public QWidget {
 public:
  Wall(std::shared_ptr<LatestFrames> frames, int count) : frames_(std::move(frames)), count_(count) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    int cols = 1;
    while (cols * cols < count_) ++cols;
    const int rows = (count_ + cols - 1) / cols;
    const int tw = width() / cols, th = height() / rows;
    int i = 0;
    for (const auto& [uid, img] : frames_->images()) {
      const QRect tile((i % cols) * tw, (i / cols) * th, tw, th);
      p.drawImage(tile.adjusted(2, 2, -2, -2), img);
      ++i;
    }
  }

 private:
  std::shared_ptr<LatestFrames> frames_;
  int count_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Video wall: synthetic participants through the frame dispatcher.");
  parser.addHelpOption();
  QCommandLineOption participants("participants", "Number of participants (default 9).", "N", "9");
  QCommandLineOption seconds("seconds", "Quit after S seconds (default: run until closed).", "S", "0");
  QCommandLineOption screenshot("screenshot", "Write the window to FILE.png before quitting.", "FILE");
  QCommandLineOption stats("stats", "Write per-tile counts to FILE.json.", "FILE");
  parser.addOptions({participants, seconds, screenshot, stats});
  parser.process(app);

  bool ok = false;
  const int n = parser.value(participants).toInt(&ok);
  if (!ok || n < 1 || n > 64) {
    std::fprintf(stderr, "videowall: --participants must be 1..64\n");
    return 2;
  }

  auto frames = std::make_shared<LatestFrames>();
  auto dispatcher = std::make_unique<TxVideoFrameDispatcher>();
  dispatcher->setProcesser(frames);
  dispatcher->start();

  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < n; ++i) {
    producers.emplace_back([&, i] {
      const long long uid = 1000 + i;
      for (uint32_t f = 0; !stop.load(); ++f) {
        ostrel::TestPattern pattern;
        pattern.uid = uid;
        pattern.frameIndex = f;
        dispatcher->feedVideoFrame(ostrel::makeTestPatternBuffer(TX_PIX_FMT_BGRA, 320, 180, pattern),
                                   nullptr, uid, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }

  Wall wall(frames, n);
  wall.resize(960, 540);
  wall.show();
  QTimer repaint;
  QObject::connect(&repaint, &QTimer::timeout, &wall, [&] { wall.update(); });
  repaint.start(33);

  const int secs = parser.value(seconds).toInt();
  if (secs > 0) {
    QTimer::singleShot(secs * 1000, &app, [&] {
      if (parser.isSet(screenshot)) wall.grab().save(parser.value(screenshot));
      app.quit();
    });
  }
  const int rc = app.exec();
  stop = true;
  for (auto& t : producers) t.join();
  dispatcher->stop();
  const auto received = frames->received();
  if (parser.isSet(stats)) {
    if (FILE* f = std::fopen(parser.value(stats).toLocal8Bit().constData(), "w")) {
      std::fprintf(f, "{\"tiles\": [");
      bool first = true;
      for (const auto& [uid, count] : received) {
        std::fprintf(f, "%s{\"uid\": %lld, \"frames\": %d}", first ? "" : ", ", uid, count);
        first = false;
      }
      std::fprintf(f, "]}\n");
      std::fclose(f);
    }
  }
  dispatcher.reset();
  frames.reset();
  std::printf("videowall: %d participants, %zu tiles received frames, live buffers at exit: %lld\n", n,
              received.size(), static_cast<long long>(TxVideoImageBuffer::liveCount()));
  if (rc == 0 && static_cast<int>(received.size()) < n) return 1;
  return rc;
}
