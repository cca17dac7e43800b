// Frame preparation shared by the render targets: software planes into the engine buffer, hardware
// surfaces behind a proxy, the retirement of the last surface, the QML item's gates, and the QML
// cleanup job.

#include <gtest/gtest.h>

#include <mutex>

#include <QMetaType>
#include <QObject>
#include <QThreadPool>

#include <QtAV/VideoFrame.h>
#include <QtAV/VideoRenderer.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include <QSize>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "fakesurface.h"
#include "logcapture.h"
#include "qmlopenglitem.h"
#include "qtavsurfaceinteropproxy.h"
#include "txvideoframedispatcher.h"
#include "txvideoframepreparation.h"

namespace {

using ovktest::FakeSurface;
using ovktest::SurfaceJournal;

// A renderer as a host writes one: keeps the frame it receives.
class CapturingRenderer : public QtAV::VideoRenderer {
 public:
  QtAV::VideoRendererId id() const override { return 99; }
  bool isSupported(QtAV::VideoFormat::PixelFormat) const override { return true; }
  // The frame handed over since the last call, if any.
  bool take(QtAV::VideoFrame* out) {
    // Copying the frame out and clearing the stored one happen under one lock, so a frame arriving
    // meanwhile is either returned whole or kept for the next call. With nothing stored, *out
    // stays untouched.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_) return false;
    *out = frame_;
    // Dropping the renderer's own copy leaves the caller's as the one that counts. The lifetime
    // checks on the engine buffer and on the proxy would fail if a copy stayed here.
    frame_ = QtAV::VideoFrame();
    has_ = false;
    return true;
  }

 protected:
  // Keeps the latest frame: a second delivery before take() replaces the first.
  bool receiveFrame(const QtAV::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
    has_ = true;
    return true;
  }
  void drawFrame() override {}

 private:
  std::mutex mutex_;  // guards: frame_, has_ (received on the dispatch thread, taken by the test)
  QtAV::VideoFrame frame_;
  bool has_ = false;
};

// prepareQmlItemFrame() is given its renderer as a QObject, so this type has to be both. The plain
// QObject in the same test is turned away as Gated.
class QObjectRenderer : public QObject, public CapturingRenderer {};

// Stands in for a render target and notes each surface handed over for deferred release. The
// stored pointer keeps that surface alive until `released` is cleared, which matters where a test
// counts "die" events.
struct RecordingTarget : ovk::TxFrameTarget {
  struct Release {
    TxEngineSurfaceInteropPtr surface;
    bool closing;
  };
  std::vector<Release> released;
  void deferSurfaceRelease(const TxEngineSurfaceInteropPtr& surface, bool closing) override {
    released.push_back({surface, closing});
  }
};

// A null buffer is allowed and gives the packet without a picture that some tests need. The
// context is set in either case, since the QML test writes a device orientation into it.
std::shared_ptr<TxVideoFramePacket> packetOf(std::shared_ptr<TxVideoImageBuffer> buffer) {
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = 7;
  packet->buffer = std::move(buffer);
  packet->context = std::make_shared<PmrVideoFrameContext>();
  return packet;
}

// Describes a frame that lives on the surface alone: data, planes and strides are left unset, so
// no CPU copy is there to be attached or measured.
std::shared_ptr<TxHardwareVideoImageBuffer> hardwareFrame(const TxEngineSurfaceInteropPtr& surface, int w = 64,
                                                           int h = 32) {
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = w;
  desc.height = h;
  desc.hwFormat = TX_PIX_FMT_D3D11;
  desc.swFormat = TX_PIX_FMT_NV12;
  desc.surfaceInterop = surface;
  return std::make_shared<TxHardwareVideoImageBuffer>(desc);
}

class FramePreparationTest : public ::testing::Test {
 protected:
  SurfaceJournal journal;  // first: outlives every surface the fixture holds
  CapturingRenderer renderer;
  TxLastSurfaceInterop last;
  RecordingTarget target;

  // The size here, 320x240, differs from the buffers' sizes on purpose of the checks: log lines
  // quote this one, while the delivered frame takes its size from the buffer. A 64x64 buffer that
  // is refused is therefore logged as 320x240.
  ovk::TxFrameDelivery delivery() {
    ovk::TxFrameDelivery d;
    d.renderer = &renderer;
    d.lastSurface = &last;
    d.target = &target;
    d.width = 320;
    d.height = 240;
    d.uid = 7;
    return d;
  }
  // Builds a new delivery for each packet, but they all point at the fixture's `last` and
  // `target`, so the surface adopted by one call is the one the next call may retire.
  void deliver(const std::shared_ptr<TxVideoFramePacket>& packet) { ovk::deliverVideoFrame(packet, delivery()); }
};

const uint8_t* asBytes(const uchar* p) { return reinterpret_cast<const uint8_t*>(p); }

// Comparing addresses rather than contents proves that the planes are not copied. The second half
// then checks the price of that: the frame has to own a reference to the buffer it points into.
TEST_F(FramePreparationTest, SoftwarePlanesPointIntoTheEngineBuffer) {
  struct Case {
    int format, width, height;
    int planes;
    // Entries beyond `planes` are fillers and are not compared.
    int offsets[3];  // from data()
    int strides[3];
  };
  // Offsets follow from the plane sizes. For 640x480 with three planes, luma takes 307200 bytes
  // and each chroma plane 76800, so they start at 0, 307200 and 384000. For 7x5 the chroma is 4
  // wide and 3 high, so the last plane starts at 35 + 12 = 47; rounding down would give 35 + 6 =
  // 41.
  const Case cases[] = {
      {0, 640, 480, 3, {0, 640 * 480, 640 * 480 + 320 * 240}, {640, 320, 320}},
      {23, 640, 480, 2, {0, 640 * 480, 0}, {640, 640, 0}},
      {28, 64, 8, 1, {0, 0, 0}, {256, 0, 0}},
      {0, 7, 5, 3, {0, 35, 35 + 4 * 3}, {7, 4, 4}},  // odd sizes round the chroma up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto buffer = TxSoftwareVideoBuffer::create(c.format, c.width, c.height);
    ASSERT_TRUE(buffer);
    // A weak pointer sees whether the buffer is alive without keeping it so.
    std::weak_ptr<TxVideoImageBuffer> watch = buffer;
    uint8_t* data = buffer->data();
    deliver(packetOf(buffer));
    // The packet was a temporary and is already gone, so after this reset whatever still holds the
    // buffer came from the delivery.
    buffer.reset();

    QtAV::VideoFrame frame;
    ASSERT_TRUE(renderer.take(&frame));
    ASSERT_EQ(frame.planeCount(), c.planes);
    for (int i = 0; i < c.planes; ++i) {
      EXPECT_EQ(asBytes(frame.constBits(i)), data + c.offsets[i]) << "plane " << i;
      EXPECT_EQ(frame.bytesPerLine(i), c.strides[i]) << "plane " << i;
    }
    EXPECT_EQ(frame.timestamp(), 0.0);
    EXPECT_EQ(frame.metaData(QStringLiteral("TxSurfaceBuf")).userType(), QMetaType::type("_tmp_wrapper_tx_buffer"));
    EXPECT_FALSE(watch.expired()) << "the frame keeps the engine buffer alive";
    frame = QtAV::VideoFrame();
    EXPECT_TRUE(watch.expired()) << "and only the frame";
  }
}

TEST_F(FramePreparationTest, SoftwareBufferTooShortIsDroppedAndRetiresTheLastSurface) {
  struct Case {
    const char* name;
    int dataSize;
    bool nullData;
  };
  // One full luma plane and two quarter-size chroma planes: 4096 + 2 * 1024 = 6144 bytes. The
  // cases below offer 6143, 4096 and 0.
  const int needed = 64 * 64 + 2 * 32 * 32;
  const Case cases[] = {{"one byte short", needed - 1, false}, {"luma only", 64 * 64, false},
                        {"no bytes at all", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovktest::LogCapture capture;
    // The second argument makes the surface ask for deferred release, so its retirement shows up
    // in target.released instead of ending in place.
    auto surface = std::make_shared<FakeSurface>("s", true);
    // Plays the part of an earlier hardware frame whose surface is still held when the bad
    // software frame arrives.
    last.exchange(surface);
    target.released.clear();
    // Exactly dataSize bytes, so AddressSanitizer sees any read past them.
    uint8_t* memory = c.nullData ? nullptr : new uint8_t[static_cast<size_t>(c.dataSize)]();
    // The deleter hands ownership of the bytes to the buffer. delete[] on a null pointer does
    // nothing, so the same deleter serves the case without data.
    auto buffer = TxWrappedVideoBuffer::wrap(0, 64, 64, memory, c.dataSize, [](uint8_t* p) { delete[] p; });
    ASSERT_TRUE(buffer);
    deliver(packetOf(buffer));

    QtAV::VideoFrame frame;
    EXPECT_FALSE(renderer.take(&frame)) << "nothing reaches the renderer";
    const std::string line = "SW BUF TOO SHORT. skip invalid frame - width: 320, height: 240, format: 0, bytes: " +
                             std::to_string(c.dataSize) + ", needed: " + std::to_string(needed);
    EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, line), 1) << capture.dump();
    ASSERT_EQ(target.released.size(), 1u);
    EXPECT_EQ(target.released[0].surface, surface);
    EXPECT_FALSE(target.released[0].closing);
    EXPECT_FALSE(last.get());
  }
  // Exactly enough is fine.
  uint8_t* memory = new uint8_t[static_cast<size_t>(needed)]();
  // The boundary from the other side: with 6144 bytes present and 6144 needed the frame passes, so
  // the check must refuse on "less than", not on "less than or equal".
  deliver(packetOf(TxWrappedVideoBuffer::wrap(0, 64, 64, memory, needed, [](uint8_t* p) { delete[] p; })));
  QtAV::VideoFrame frame;
  EXPECT_TRUE(renderer.take(&frame));
}

TEST_F(FramePreparationTest, HardwareCpuCopyTooShortIsDroppedBeforeTheSurfaceIsAdopted) {
  // A 64x64 NV12 frame needs 64 * 64 + 64 * 32 bytes; its copy is given in exactly `dataSize` bytes
  // so that AddressSanitizer sees any read past them.
  struct Case {
    const char* name;
    int dataSize;
    int uvOffset;  // -1: no chroma plane pointer
    int uvStride;
    bool delivered;
  };
  const int full = 64 * 64 + 64 * 32;
  // With 6144 bytes in the copy, chroma starting at 4160 would end at 4160 + 2048 = 6208, and 32
  // chroma rows of 128 bytes from 4096 would end at 8192. Both overrun although dataSize itself is
  // right, so the check has to use the real plane pointers and strides, not just the total.
  const Case cases[] = {
      {"a 100-byte copy", 100, 64 * 64, 64, false},
      {"one byte short", full - 1, 64 * 64, 64, false},
      {"chroma plane starts late", full, 64 * 64 + 64, 64, false},
      {"chroma stride too wide", full, 64 * 64, 128, false},
      {"chroma plane missing", full, -1, 64, false},
      {"exactly enough", full, 64 * 64, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovktest::LogCapture capture;
    // The old surface asks for deferred release and the fresh one does not, so an entry in
    // target.released can be traced to the old one.
    auto old = std::make_shared<FakeSurface>("old", true);
    auto fresh = std::make_shared<FakeSurface>("fresh", false);
    last.exchange(old);
    target.released.clear();
    // Desc takes plain pointers into this block and does not own it. Declared before `frame`, it
    // is destroyed after it, which the delivered case needs because its planes point here.
    std::unique_ptr<uint8_t[]> memory(new uint8_t[static_cast<size_t>(c.dataSize)]());
    TxHardwareVideoImageBuffer::Desc desc;
    desc.width = 64;
    desc.height = 64;
    desc.surfaceInterop = fresh;
    desc.data = memory.get();
    desc.dataSize = c.dataSize;
    desc.planes[0] = memory.get();
    // The -1 marker is turned into a null pointer before any arithmetic is done with it.
    desc.planes[1] = c.uvOffset < 0 ? nullptr : memory.get() + c.uvOffset;
    desc.strides[0] = 64;
    desc.strides[1] = c.uvStride;
    deliver(packetOf(std::make_shared<TxHardwareVideoImageBuffer>(desc)));

    QtAV::VideoFrame frame;
    EXPECT_EQ(renderer.take(&frame), c.delivered);
    frame = QtAV::VideoFrame();
    if (c.delivered) {
      // An empty prefix matches every line, so this says that no error at all was logged.
      EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
      EXPECT_EQ(last.get(), fresh);
      continue;
    }
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, "HW BUF TOO SHORT. skip invalid frame - width: 320, height: 240"), 1)
        << capture.dump();
    EXPECT_FALSE(last.get()) << "the new surface is not adopted, the old one is retired";
    ASSERT_EQ(target.released.size(), 1u);
    EXPECT_EQ(target.released[0].surface, old);
  }
}

// Frames that describe no picture a texture could hold are dropped before any plane is set up: a
// negative extent, or rows too long for the format's line size to be described.
TEST_F(FramePreparationTest, FramesWithoutADrawableSizeAreDropped) {
  struct Case {
    const char* name;
    bool hardware;
    int format, width, height;
  };
  // The INT_MAX case is about line size: at 4 bytes a pixel (64 pixels gave a stride of 256 above)
  // a row would need 8589934588 bytes, far more than an int holds.
  const Case cases[] = {
      {"software of negative width", false, 0, -1, 64},  {"software of negative height", false, 0, 64, -1},
      {"software rows beyond any size", false, 28, INT_MAX, 1}, {"hardware of negative height", true, 23, 64, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovktest::LogCapture capture;
    std::unique_ptr<uint8_t[]> memory(new uint8_t[4096]());
    std::shared_ptr<TxVideoImageBuffer> buffer;
    if (c.hardware) {
      TxHardwareVideoImageBuffer::Desc desc;
      desc.width = c.width;
      desc.height = c.height;
      desc.swFormat = c.format;
      desc.surfaceInterop = std::make_shared<FakeSurface>("s", false);
      buffer = std::make_shared<TxHardwareVideoImageBuffer>(desc);
    } else {
      // The empty deleter leaves the bytes with `memory`, which frees them at the end of the
      // iteration.
      buffer = TxWrappedVideoBuffer::wrap(c.format, c.width, c.height, memory.get(), 4096, {});
    }
    ASSERT_TRUE(buffer);
    deliver(packetOf(buffer));
    QtAV::VideoFrame frame;
    EXPECT_FALSE(renderer.take(&frame));
    // The expected line is the one for an invalid frame, not "SW BUF TOO SHORT": the size has to
    // be judged before the byte count, which for such sizes could not be worked out sensibly.
    EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, "VF FRAME NOT VALID. invalid frame - width: 320, height: 240"), 1)
        << capture.dump();
    // For the hardware case this means the surface of a frame with a negative extent is not kept,
    // unlike that of a 0x0 frame, which logs the same line but is adopted.
    EXPECT_FALSE(last.get());
  }
}

// A software frame of no width or no height is handed on like any other (the renderer then shows
// only its background), without an error.
TEST_F(FramePreparationTest, SoftwareFramesWithoutPixelsAreHandedOn) {
  // A null pointer and zero bytes are enough here, since a frame without pixels needs none; the
  // length check must not mistake them for a short buffer.
  for (const QSize size : {QSize(0, 64), QSize(64, 0), QSize(0, 0)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    ovktest::LogCapture capture;
    deliver(packetOf(TxWrappedVideoBuffer::wrap(0, size.width(), size.height(), nullptr, 0, {})));
    QtAV::VideoFrame frame;
    ASSERT_TRUE(renderer.take(&frame));
    EXPECT_EQ(QSize(frame.width(), frame.height()), size);
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
  }
}

TEST_F(FramePreparationTest, PacketWithoutBufferRetiresTheLastSurface) {
  for (bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "asks for deferred release" : "released in place");
    ovktest::LogCapture capture;
    journal.clear();
    target.released.clear();
    // `last` is the sole owner, so letting go of the surface destroys it at once unless the target
    // was given a reference first.
    last.exchange(std::make_shared<FakeSurface>("s", deferred, &journal));
    deliver(packetOf(nullptr));

    EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, "HW BUF IS NULL.skip invalid frame - width: 320, height: 240"), 1);
    QtAV::VideoFrame frame;
    EXPECT_FALSE(renderer.take(&frame));
    EXPECT_FALSE(last.get());
    EXPECT_EQ(target.released.size(), deferred ? 1u : 0u);
    EXPECT_EQ(journal.count("die:s"), deferred ? 0 : 1) << "a surface without deferred release dies right here";
    // Lets the deferred surface die now. Otherwise it would die in the next round's clear(), after
    // the journal was emptied, and its "die:s" would be counted together with that round's own: 2
    // instead of 1.
    target.released.clear();
  }
}

TEST_F(FramePreparationTest, HardwareFrameCarriesAProxyOverTheEngineSurface) {
  auto surface = std::make_shared<FakeSurface>("s", true, &journal);
  int sentinel = 0;
  surface->mapResult = &sentinel;
  // A second address distinct from the first, so the results of map() and createHandle() cannot be
  // confused. Both are compared and not dereferenced.
  surface->createResult = &sentinel + 1;
  auto hw = hardwareFrame(surface);
  hw->setTimestamp(123456789);
  deliver(packetOf(hw));
  // Drops the test's hold on the buffer, and with it the buffer's reference to the surface, before
  // references are counted at the end.
  hw.reset();
  EXPECT_EQ(journal.count("adopt:s"), 1) << "adopted with setClosing(false)";
  EXPECT_EQ(last.get(), surface);

  QtAV::VideoFrame frame;
  ASSERT_TRUE(renderer.take(&frame));
  EXPECT_EQ(frame.pixelFormatFFmpeg(), 23);
  EXPECT_EQ(frame.timestamp(), 123456789.0);
  EXPECT_FALSE(frame.metaData(QStringLiteral("target")).isValid());
  EXPECT_FALSE(frame.metaData(QStringLiteral("TxSurfaceBuf")).isValid()) << "no CPU planes attached";
  QVariant v = frame.metaData(QStringLiteral("surface_interop"));
  ASSERT_EQ(v.userType(), QMetaType::type("QtAV::VideoSurfaceInteropPtr"));
  QtAV::VideoSurfaceInteropPtr interop = v.value<QtAV::VideoSurfaceInteropPtr>();
  // The variant holds a copy of the shared pointer; left alone, it would keep the proxy alive past
  // the frame and spoil the count at the end.
  v = QVariant();
  ASSERT_TRUE(interop);
  ASSERT_NE(dynamic_cast<QtAvSurfaceInteropProxy*>(interop.data()), nullptr);

  int handle = 0;
  EXPECT_EQ(interop->map(QtAV::GLTextureSurface, QtAV::VideoFormat(23), &handle, 1), &sentinel);
  EXPECT_EQ(surface->mapFormat, 23);
  EXPECT_EQ(surface->mapType, static_cast<int>(QtAV::GLTextureSurface));
  EXPECT_EQ(surface->mapHandle, &handle);
  EXPECT_EQ(surface->mapPlane, 1);
  interop->unmap(&handle);
  EXPECT_EQ(surface->unmapHandle, &handle);
  EXPECT_EQ(interop->createHandle(&handle, QtAV::GLTextureSurface, QtAV::VideoFormat(23), 1, 32, 16), &sentinel + 1);
  // The list follows the call's argument order without the handle: surface type, format, plane,
  // width, height.
  EXPECT_EQ(surface->createArgs, (std::vector<int>{1, 23, 1, 32, 16}));
  EXPECT_EQ(surface->createHandleIn, &handle);

  // The proxy lives exactly as long as the frame, holding one engine reference.
  const long withFrame = surface.use_count();
  // Released before the frame, so that the frame is the proxy's last owner and clearing it gives
  // back the one engine reference. `surface` and `last` still hold theirs.
  interop.reset();
  frame = QtAV::VideoFrame();
  EXPECT_EQ(surface.use_count(), withFrame - 1);
}

TEST_F(FramePreparationTest, HardwareFrameMetaDataAndValidity) {
  ovktest::LogCapture capture;
  auto surface = std::make_shared<FakeSurface>("s", false);
  // 2048 bytes of luma and 1024 of interleaved chroma, 3072 in all: exactly what the planes and
  // strides below describe.
  std::vector<uint8_t> planes(64 * 32 * 3 / 2);
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = 64;
  desc.height = 32;
  desc.surfaceInterop = surface;
  desc.rectTexture = true;
  // 2.5 is exact in both float and double, so widening it does not disturb the comparison further
  // down.
  desc.displayAspectRatio = 2.5f;
  desc.data = planes.data();
  desc.dataSize = static_cast<int>(planes.size());
  desc.planes[0] = planes.data();
  desc.planes[1] = planes.data() + 64 * 32;
  desc.strides[0] = 64;
  desc.strides[1] = 64;
  deliver(packetOf(std::make_shared<TxHardwareVideoImageBuffer>(desc)));
  QtAV::VideoFrame frame;
  ASSERT_TRUE(renderer.take(&frame));
  EXPECT_EQ(frame.metaData(QStringLiteral("target")).toByteArray(), QByteArray("rect"));
  EXPECT_DOUBLE_EQ(frame.displayAspectRatio(), 2.5);
  EXPECT_EQ(asBytes(frame.constBits(1)), planes.data() + 64 * 32);
  EXPECT_EQ(frame.bytesPerLine(1), 64);
  EXPECT_EQ(frame.metaData(QStringLiteral("TxSurfaceBuf")).userType(), QMetaType::type("_tmp_wrapper_tx_buffer"));
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0);

  // Invalid buffers are dropped; a 0x0 frame is logged and handed on all the same.
  desc = TxHardwareVideoImageBuffer::Desc();
  desc.valid = false;
  // The same surface that `last` already holds: an invalid buffer retires it nevertheless, because
  // the frame is refused before surfaces are compared.
  desc.surfaceInterop = surface;
  deliver(packetOf(std::make_shared<TxHardwareVideoImageBuffer>(desc)));
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, "HW BUF ISN'T VALID. SKIP invalid frame - width: 320, height: 240"), 1);
  EXPECT_FALSE(last.get()) << "the invalid buffer retired the last surface";
  EXPECT_FALSE(renderer.take(&frame));

  deliver(packetOf(hardwareFrame(surface, 0, 0)));
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, "VF FRAME NOT VALID. invalid frame - width: 320, height: 240"), 1);
  EXPECT_EQ(last.get(), surface) << "the surface was adopted before the check";
}

// Surfaces a and c ask for deferred release, b does not. What counts is the flag of the surface
// being replaced, not of the one arriving.
TEST_F(FramePreparationTest, OnlyADifferentSurfaceRetiresThePreviousOne) {
  auto a = std::make_shared<FakeSurface>("a", true, &journal);
  auto b = std::make_shared<FakeSurface>("b", false, &journal);
  auto c = std::make_shared<FakeSurface>("c", true, &journal);
  deliver(packetOf(hardwareFrame(a)));
  deliver(packetOf(hardwareFrame(a)));
  EXPECT_TRUE(target.released.empty()) << "the same surface again retires nothing";
  // Adoption is repeated for each delivery, even when the surface has not changed.
  EXPECT_EQ(journal.count("adopt:a"), 2);

  deliver(packetOf(hardwareFrame(b)));
  ASSERT_EQ(target.released.size(), 1u);
  EXPECT_EQ(target.released[0].surface, a);
  EXPECT_FALSE(target.released[0].closing);

  deliver(packetOf(hardwareFrame(c)));
  // The one entry is still a's, from the step before; b was simply let go.
  EXPECT_EQ(target.released.size(), 1u) << "b needs no deferred release";
  EXPECT_EQ(last.get(), c);
}

TEST(FramePreparationMetaTypes, RegisteredOnceUnderTheirNamesFromAnyThread) {
  // Each thread writes its own elements and the vectors are not resized, so no lock is needed;
  // join() makes the values visible to the checks.
  std::vector<int> buffers(4), surfaces(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      buffers[i] = ovk::txBufferMetaTypeId();
      surfaces[i] = ovk::txSurfaceInteropMetaTypeId();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(buffers[i], QMetaType::type("_tmp_wrapper_tx_buffer"));
    EXPECT_EQ(surfaces[i], QMetaType::type("QtAV::VideoSurfaceInteropPtr"));
  }
  // QMetaType::type() answers UnknownType for a name nobody registered, so without this line the
  // comparisons above would also hold if registration had failed and returned that same value.
  EXPECT_NE(buffers[0], QMetaType::UnknownType);
  EXPECT_EQ(surfaces[0], qMetaTypeId<QtAV::VideoSurfaceInteropPtr>());
}

// Walks the checks in order, reading `rotation` to tell how far each call came: -1 means the
// transform was not reached, 180 that it ran.
TEST(QmlItemPreparation, GatesThenTransformThenConversion) {
  TxLastSurfaceInterop last;
  RecordingTarget target;
  // Makes a fresh packet for each call, since the transform writes its result into the packet and
  // a reused one would already read 180.
  auto rotated = [] {
    auto packet = packetOf(TxSoftwareVideoBuffer::create(0, 16, 16));
    packet->context->setDeviceOrientation(8);
    packet->rotation = -1;
    return packet;
  };

  using Outcome = ovk::TxQmlFrameOutcome;
  auto packet = rotated();
  EXPECT_EQ(ovk::prepareQmlItemFrame(packet, nullptr, last, target, 10, 10), Outcome::Gated);
  EXPECT_EQ(packet->rotation, -1) << "no renderer bound: nothing at all";
  EXPECT_EQ(ovk::prepareQmlItemFrame(nullptr, nullptr, last, target, 10, 10), Outcome::Gated);

  QObject notARenderer;
  packet = rotated();
  EXPECT_EQ(ovk::prepareQmlItemFrame(packet, &notARenderer, last, target, 10, 10), Outcome::Gated);
  EXPECT_EQ(packet->rotation, 180) << "the transform runs before the renderer check";

  QObjectRenderer renderer;
  packet = rotated();
  // Just the buffer goes; the context stays, so the packet still gets through the transform and
  // fails at the conversion.
  packet->buffer.reset();
  EXPECT_EQ(ovk::prepareQmlItemFrame(packet, &renderer, last, target, 10, 10), Outcome::NotDelivered)
      << "a packet without buffer passes the gates but brings no frame";
  packet = rotated();
  EXPECT_EQ(ovk::prepareQmlItemFrame(packet, &renderer, last, target, 10, 10), Outcome::Delivered);
  EXPECT_EQ(packet->rotation, 180);
  QtAV::VideoFrame frame;
  EXPECT_TRUE(renderer.take(&frame));
  // The buffer's width, not the 10 passed in for the item.
  EXPECT_EQ(frame.width(), 16);
}

TEST(CleanupJobTest, DropsTheSurfaceWithTheClosingMarkOnlyWhenAsked) {
  for (bool closing : {true, false}) {
    SCOPED_TRACE(closing);
    // Outside the inner block, so it outlives the surface, which writes its last event while being
    // destroyed.
    SurfaceJournal journal;
    {
      auto surface = std::make_shared<FakeSurface>("s", true, &journal);
      auto* job = new CleanupJob(surface, nullptr, closing);
      // Leaves the job as the surface's one owner, so "die:s" can come from nothing but the job's
      // run or its deletion.
      surface.reset();
      // With autoDelete set the pool owns the job once it is started; the test must not touch or
      // delete it after that.
      EXPECT_TRUE(job->autoDelete());
      QThreadPool pool;
      pool.start(job);  // runs on another thread and deletes the job
      ASSERT_TRUE(pool.waitForDone(5000));
    }
    const std::vector<std::string> expected =
        closing ? std::vector<std::string>{"close:s:nogl", "die:s"} : std::vector<std::string>{"die:s"};
    // Compares the whole journal, so order counts: the closing mark has to come before the surface
    // dies, and without `closing` there must be no mark at all.
    EXPECT_EQ(journal.events(), expected);
  }
}

}  // namespace
