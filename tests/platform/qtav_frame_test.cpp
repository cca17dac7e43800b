// Formats, frames and the renderer's frame hand-over and repaint contract (no drawing).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QSharedPointer>

#include <QtAV/VideoFormat.h>
#include <QtAV/VideoFrame.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVSeam/rendererseam.h>
#include <QtAVWidgets/global.h>

#include "waitfor.h"

namespace qtavframetest {
// Counts its live instances; kept in frames' meta data.
struct Tracked {
  // QSharedPointer copies share one Tracked, so the count falls to zero only when the last holder
  // lets go. An implicit copy of a Tracked itself would count down without ever having counted up,
  // so hold it by pointer only.
  explicit Tracked(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~Tracked() { --*alive; }
  std::atomic<int>* alive;
};
}  // namespace qtavframetest
// QVariant::fromValue() and value<>() need this declaration for the pointer type. The macro has to
// stand at global scope, after Tracked is complete and before the first use.
Q_DECLARE_METATYPE(QSharedPointer<qtavframetest::Tracked>)

using namespace QtAV;
using qtavframetest::Tracked;

namespace {

TEST(QtAVVideoFormat, PlaneArithmeticByCode) {
  struct Row {
    int code;
    bool valid, hw;
    int planes, bpp;
    int bpl[3];           // bytesPerLine(641, plane)
    int chromaW, chromaH;  // of 641 x 481
    int planeBits[3];
    bool planar, biplanar, rgb;
  };
  // The odd size shows the rounding: chroma of 641 x 481 rounds up to 321 x 241. For code 23 the
  // second plane holds 321 samples of 16 bits, which gives 642 bytes a line; for code 28 the
  // single plane has 641 * 4 = 2564.
  const Row rows[] = {
      {0, true, false, 3, 12, {641, 321, 321}, 321, 241, {8, 8, 8}, true, false, false},
      {23, true, false, 2, 12, {641, 642, 0}, 321, 241, {8, 16, 0}, true, true, false},
      {28, true, false, 1, 32, {2564, 0, 0}, 641, 481, {32, 0, 0}, false, false, true},
      {53, true, true, 0, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, false, false, false},
      {118, true, true, 0, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, false, false, false},
      {174, true, true, 0, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, false, false, false},
      {-1, false, false, 0, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, false, false, false},
      // Valid for every code but -1, as the player library has it; without a layout, no planes.
      {9999, true, false, 0, 0, {0, 0, 0}, 0, 0, {0, 0, 0}, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.code));
    const VideoFormat f(r.code);
    EXPECT_EQ(f.isValid(), r.valid);
    EXPECT_EQ(f.isHWAccelerated(), r.hw);
    EXPECT_EQ(f.pixelFormatFFmpeg(), r.valid ? r.code : -1);
    EXPECT_EQ(f.planeCount(), r.planes);
    EXPECT_EQ(f.bitsPerPixel(), r.bpp);
    // Runs over three planes whatever the format has, so an index past the last plane is checked
    // to give 0 instead of a stale or computed size.
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(f.bytesPerLine(641, p), r.bpl[p]) << "plane " << p;
      EXPECT_EQ(f.bitsPerPixel(p), r.planeBits[p]) << "plane " << p;
    }
    if (r.planes > 0) {
      EXPECT_EQ(f.chromaWidth(641), r.chromaW);
      EXPECT_EQ(f.chromaHeight(481), r.chromaH);
      EXPECT_EQ(f.width(641, 0), 641);
      EXPECT_EQ(f.height(481, 0), 481);
    }
    EXPECT_EQ(f.isPlanar(), r.planar);
    EXPECT_EQ(f.planeCount() == 2, r.biplanar);
    EXPECT_EQ(f.isRGB(), r.rgb);
  }
  EXPECT_EQ(VideoFormat(23).name(), QStringLiteral("nv12"));
  EXPECT_EQ(VideoFormat(174).name(), QStringLiteral("d3d11"));
  // A negative width and a plane index past the end both give 0 bytes.
  EXPECT_EQ(VideoFormat(0).bytesPerLine(-4, 0), 0);
  EXPECT_EQ(VideoFormat(0).bytesPerLine(640, 3), 0);
}

// The part of a frame the engine's frame preparation relies on: a 640x480 YUV420P frame over
// foreign memory.
TEST(QtAVVideoFrame, PlanesOverForeignMemory) {
  // 640 * 480 * 3 / 2 = 460800 bytes: 307200 of luma and two chroma planes of 76800. The frame
  // only points into this buffer, so the buffer has to outlive it.
  std::vector<uchar> mem(640 * 480 * 3 / 2);
  const VideoFormat fmt(0);
  VideoFrame f(640, 480, fmt, QByteArray(), 1);
  uchar* p = mem.data();
  for (int i = 0; i < fmt.planeCount(); ++i) {
    f.setBits(p, i);
    f.setBytesPerLine(fmt.bytesPerLine(f.width(), i), i);
    // Moves to the next plane by line size times that plane's own height: 640 * 480 after plane 0,
    // then 320 * 240 after each chroma plane.
    p += fmt.bytesPerLine(f.width(), i) * (i == 0 ? f.height() : fmt.chromaHeight(f.height()));
  }
  EXPECT_TRUE(f.isValid());
  EXPECT_EQ(f.constBits(1) - f.constBits(0), 640 * 480);
  EXPECT_EQ(f.constBits(2) - f.constBits(1), 320 * 240);
  EXPECT_EQ(f.bytesPerLine(0), 640);
  EXPECT_EQ(f.bytesPerLine(2), 320);
  EXPECT_EQ(f.planeWidth(1), 320);
  EXPECT_EQ(f.planeHeight(2), 240);
  EXPECT_TRUE(f.frameData().isEmpty());
  // Until a ratio is set, the frame derives it from its width and height.
  EXPECT_FLOAT_EQ(f.displayAspectRatio(), 640.0f / 480.0f);
  f.setDisplayAspectRatio(16.0f / 9.0f);
  EXPECT_FLOAT_EQ(f.displayAspectRatio(), 16.0f / 9.0f);
}

TEST(QtAVVideoFrame, OwnDataLaidOutWithAlignment) {
  // 6x2 NV12 with 4-byte rows: luma rows of 8, chroma rows of 8.
  QByteArray data(8 * 2 + 8 * 1, '\0');
  const VideoFrame f(6, 2, VideoFormat(23), data, 4);
  // A 6 byte luma row is padded to the next multiple of 4, which is 8. Chroma has 3 samples of 2
  // bytes, again 6 padded to 8, so plane 1 begins after two luma rows, at 16.
  EXPECT_EQ(f.bytesPerLine(0), 8);
  EXPECT_EQ(f.bytesPerLine(1), 8);
  EXPECT_EQ(f.constBits(1) - f.constBits(0), 16);
  // Data too short for the chroma plane: that plane stays unset instead of pointing past the end.
  const VideoFrame shortFrame(6, 2, VideoFormat(23), QByteArray(20, '\0'), 4);
  // The 20 bytes cover the 16 of luma but leave only 4 of the 8 the chroma row needs.
  EXPECT_NE(shortFrame.constBits(0), nullptr);
  EXPECT_EQ(shortFrame.constBits(1), nullptr);
}

TEST(QtAVVideoFrame, EmptyAndInvalidFrames) {
  EXPECT_FALSE(VideoFrame().isValid());
  EXPECT_FALSE(VideoFrame(0, 0, VideoFormat(174)).isValid());
  EXPECT_FALSE(VideoFrame(16, 16, VideoFormat()).isValid());
  // Validity asks for a size and a valid format, not for data: this format has no planes and the
  // frame no bits, yet it counts as valid.
  EXPECT_TRUE(VideoFrame(16, 16, VideoFormat(174)).isValid());
}

TEST(QtAVVideoFrame, MetaDataLivesAsLongAsAnyCopy) {
  std::atomic<int> alive{0};
  // Lives on the heap so that it outlasts the scope below and can be the last holder of the meta
  // data.
  auto* copy = new VideoFrame;
  {
    VideoFrame f(16, 16, VideoFormat(0));
    f.setMetaData(QStringLiteral("owner"), QVariant::fromValue(QSharedPointer<Tracked>::create(&alive)));
    *copy = f;
    VideoFrame detached = f;
    detached.setTimestamp(5.0);  // detaches; the value is shared, not lost
    EXPECT_EQ(alive.load(), 1);
    // The serial tells whether two frames still share their data: the written copy got its own,
    // while the untouched one keeps that of f.
    EXPECT_NE(qtavtest_frameSerial(detached), qtavtest_frameSerial(f));
    EXPECT_EQ(qtavtest_frameSerial(*copy), qtavtest_frameSerial(f));
  }
  EXPECT_EQ(alive.load(), 1);
  // The pointer fetched here is a temporary that dies with the statement, so it doesn't keep the
  // instance alive when the key is removed next.
  EXPECT_TRUE(copy->metaData(QStringLiteral("owner")).value<QSharedPointer<Tracked>>());
  copy->setMetaData(QStringLiteral("owner"), QVariant());  // removing the key drops the value
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(copy->metaData(QStringLiteral("owner")).isValid());
  delete copy;
}

TEST(QtAVVideoFrame, ColourDescriptionIsUnknownUntilSetAndTravelsWithCopies) {
  VideoFrame f(16, 16, VideoFormat(0));
  EXPECT_EQ(f.colorSpace(), QtAV::ColorSpace_Unknown);
  EXPECT_EQ(f.colorRange(), QtAV::ColorRange_Unknown);
  f.setMetaData(QStringLiteral("color_space"), QStringLiteral("bt709"));  // no such key: ignored
  EXPECT_EQ(f.colorSpace(), QtAV::ColorSpace_Unknown);
  f.setColorSpace(QtAV::ColorSpace_BT709);
  f.setColorRange(QtAV::ColorRange_Limited);
  const VideoFrame copy = f;
  EXPECT_EQ(copy.colorSpace(), QtAV::ColorSpace_BT709);
  EXPECT_EQ(copy.colorRange(), QtAV::ColorRange_Limited);
  // The values of the player library's enums.
  EXPECT_EQ(int(QtAV::ColorSpace_BT601), 3);
  EXPECT_EQ(int(QtAV::ColorSpace_BT709), 4);
  EXPECT_EQ(int(QtAV::ColorRange_Limited), 1);
  EXPECT_EQ(int(QtAV::ColorRange_Full), 2);
}

// An OpenGL renderer without a surface: counts the repaints it would make itself.
class CountingRenderer : public OpenGLRendererBase {
 public:
  VideoRendererId id() const override { return 77; }
  bool takePendingFrame(VideoFrame* out) { return qtavtest_takePendingFrame(*this, out); }
  // Atomic because receive() asks for the repaint on the calling thread, which in several tests is
  // a producer thread.
  std::atomic<int> selfRepaints{0};

 protected:
  void updateUi() override {
    // With a callback installed the base class passes the request on to it. Without one the
    // request is only counted, as there is no surface to repaint.
    if (qtavtest_updateCallback(*this))
      OpenGLRendererBase::updateUi();
    else
      ++selfRepaints;
  }
};

class CountingCallback : public VideoRendererUpdate {
 public:
  void Update(VideoRenderer* r) override {
    last = r;
    thread = std::this_thread::get_id();
    ++calls;
  }
  std::atomic<int> calls{0};
  // This field and the thread id are plain, so read them only after joining the thread that called
  // receive().
  VideoRenderer* last = nullptr;
  std::thread::id thread;
};

TEST(QtAVVideoRenderer, RepaintGoesToTheCallbackWhenInstalled) {
  CountingRenderer r;
  const VideoFrame f(16, 16, VideoFormat(0));
  r.receive(f);
  EXPECT_EQ(r.selfRepaints.load(), 1);

  CountingCallback cb;
  r.setUpdateCallback(&cb);
  EXPECT_EQ(QtAV::qtavtest_updateCallback(r), &cb);
  std::thread t([&] { r.receive(f); });
  t.join();
  r.setOutAspectRatioMode(3, 0);
  r.setOrientation(90);
  r.setVerticallyMirror(true);
  // One call each for the received frame, the aspect mode, the orientation and the mirroring.
  EXPECT_EQ(cb.calls.load(), 4);
  EXPECT_EQ(cb.last, &r);
  EXPECT_EQ(r.selfRepaints.load(), 1);  // none of its own while the callback is there

  // Unchanged settings ask for nothing.
  r.setOrientation(90);
  r.setVerticallyMirror(true);
  EXPECT_EQ(cb.calls.load(), 4);

  r.setUpdateCallback(nullptr);
  r.receive(f);
  EXPECT_EQ(r.selfRepaints.load(), 2);
  EXPECT_EQ(cb.calls.load(), 4);
}

TEST(QtAVVideoRenderer, CallbackRunsOnTheReceivingThread) {
  CountingRenderer r;
  CountingCallback cb;
  r.setUpdateCallback(&cb);
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    r.receive(VideoFrame(8, 8, VideoFormat(28)));
  });
  t.join();
  EXPECT_EQ(cb.thread, worker);
}

TEST(QtAVVideoRenderer, NamesAndSettings) {
  EXPECT_STREQ(VideoRenderer::name(VideoRendererId_OpenGLWidget), "OpenGLWidget");
  // Only the widget renderer is registered; other ids have no name.
  EXPECT_EQ(VideoRenderer::name(12345), nullptr);
  EXPECT_EQ(int(VideoRenderer::RendererAspectRatio), 0);
  EXPECT_EQ(int(VideoRenderer::VideoAspectRatio), 1);
  EXPECT_EQ(int(VideoRenderer::CustomAspectRation), 2);
  CountingRenderer r;
  struct Row {
    int in;
    int out;
  };
  // Angles are brought into one turn: -90 becomes 270 and 450 becomes 90. The renderer is reused
  // between rows, and the 90 expected for 45 is also what the row before leaves, so row order
  // matters.
  for (const Row& row : {Row{90, 90}, Row{-90, 270}, Row{450, 90}, Row{45, 90}, Row{0, 0}}) {
    r.setOrientation(row.in);
    EXPECT_EQ(r.orientation(), row.out) << row.in;
  }
  // The build's modes travel as numbers; the published getter names them CustomAspectRation.
  r.setOutAspectRatioMode(4, 50);
  EXPECT_EQ(qtavtest_aspectMode(r), 4);
  EXPECT_EQ(qtavtest_aspectRatio(r), 50);
  EXPECT_EQ(r.outAspectRatioMode(), VideoRenderer::CustomAspectRation);
  r.setOutAspectRatioMode(VideoRenderer::VideoAspectRatio);
  EXPECT_EQ(r.outAspectRatioMode(), VideoRenderer::VideoAspectRatio);
  // Leaving out the second argument puts the ratio back to 0; the earlier 50 doesn't linger.
  EXPECT_EQ(qtavtest_aspectRatio(r), 0);
}

TEST(QtAVVideoRenderer, KeepsOnlyTheNewestUndrawnFrame) {
  std::atomic<int> alive{0};
  CountingRenderer r;
  // Gives each frame its own Tracked. The local frame is gone after the return, so only the
  // renderer's pending frame keeps the instance alive.
  auto frameWithOwner = [&] {
    VideoFrame f(8, 8, VideoFormat(0));
    f.setMetaData(QStringLiteral("owner"), QVariant::fromValue(QSharedPointer<Tracked>::create(&alive)));
    return f;
  };
  r.receive(frameWithOwner());
  r.receive(frameWithOwner());
  EXPECT_EQ(alive.load(), 1);  // the first, never drawn, is gone
  VideoFrame taken;
  ASSERT_TRUE(r.takePendingFrame(&taken));
  // Taking empties the slot, so a second take fails, while the size of the last received frame is
  // still reported.
  EXPECT_FALSE(r.takePendingFrame(&taken));
  EXPECT_EQ(r.videoFrameSize(), QSize(8, 8));
  // Every frame is taken, valid or not, and replaces the one to show.
  EXPECT_TRUE(r.receive(VideoFrame(0, 0, VideoFormat(23))));
  EXPECT_EQ(r.videoFrameSize(), QSize(0, 0));
  ASSERT_TRUE(r.takePendingFrame(&taken));
  EXPECT_FALSE(taken.isValid());
  EXPECT_TRUE(r.receive(VideoFrame()));
  EXPECT_EQ(r.videoFrameSize(), QSize(0, 0));
}

// setUpdateCallback(nullptr) must not return while another thread is still inside Update(), so the
// owner can destroy the callback right after removing it.
TEST(QtAVVideoRenderer, RemovingTheCallbackWaitsForAnUpdateInFlight) {
  class Blocking : public VideoRendererUpdate {
   public:
    void Update(VideoRenderer*) override {
      entered.countUp();
      release.waitFor(1);
      finished = true;
    }
    ovktest::CountLatch entered, release;
    // Set as the last step of Update(), so it is true only once the call has run through.
    std::atomic<bool> finished{false};
  };
  CountingRenderer r;
  auto* cb = new Blocking;
  r.setUpdateCallback(cb);
  std::thread producer([&] { r.receive(VideoFrame()); });
  // The producer has to be inside Update() before the removal starts; otherwise the callback could
  // be removed first and there would be no call in flight to wait for.
  ASSERT_TRUE(cb->entered.waitFor(1));
  std::atomic<bool> removed{false};
  bool finishedWhenRemoved = false;
  ovktest::CountLatch remover;
  std::thread owner([&] {
    remover.countUp();
    r.setUpdateCallback(nullptr);
    // Sampled right after the removal returns: had it returned while Update() was still held, this
    // would be false.
    finishedWhenRemoved = cb->finished;
    removed = true;
  });
  ASSERT_TRUE(remover.waitFor(1));
  cb->release.countUp();
  producer.join();
  owner.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(finishedWhenRemoved);
  // Both threads are joined and the callback is removed, so nothing can still reach it.
  delete cb;
}

TEST(QtAVVideoRenderer, ConcurrentReceiveAndTake) {
  CountingRenderer r;
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        VideoFrame f(8 + t, 8, VideoFormat(0));
        f.setTimestamp(i);
        r.receive(f);
      }
    });
  }
  std::thread consumer([&] {
    VideoFrame f;
    while (!done) r.takePendingFrame(&f);
  });
  for (auto& p : producers) p.join();
  // Set only after the producers are joined, so the consumer keeps taking frames for as long as
  // any are being sent.
  done = true;
  consumer.join();
  VideoFrame last;
  // Whatever the consumer left behind is one of the producers' frames.
  if (r.takePendingFrame(&last)) {
    EXPECT_TRUE(last.isValid());
  }
  // 3 producers * 500 frames: each receive() asks for a repaint, even when its frame is replaced
  // before being taken.
  EXPECT_EQ(r.selfRepaints.load(), 1500);
}

}  // namespace
