// The transform step: orientation codes, mirror flags and transform records to display rotation
// and mirroring, and its throttled mirror message.

#include <gtest/gtest.h>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include <optional>

#include "logcapture.h"
#include "txvideoframedispatcher.h"
#include "txvideotransform.h"

namespace {

// Field values that packetFor copies into a VideoTransformData. The table below initialises them
// by position: kind, h, v, perspective. Records of kind 0 take effect there, while those of kinds
// 1 and 255 change nothing.
struct Transform {
  uint8_t kind = 0;
  uint8_t h = 0;
  uint8_t v = 0;
  uint8_t perspective = 0;
};

// One row of input and expected output, initialised by position, so a new field in the middle
// shifts the rows. An empty transform means the context gets no record at all. packetFor reads
// neither rotation nor mirrored; they are expectations for the test that loops over the table.
struct Case {
  const char* name;
  uint16_t device;
  uint16_t camera;
  bool landscapeFlip;
  bool landscapeFlipEnabled;
  bool contextMirror;
  bool invertMirror;
  std::optional<Transform> transform;
  int rotation;
  bool mirrored;
};

// Builds a packet with both a buffer and a context, because the transform step leaves a packet
// lacking either one untouched. The uid 42 also appears in the log line the throttle test looks
// for.
std::shared_ptr<TxVideoFramePacket> packetFor(const Case& c) {
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = 42;
  packet->buffer = TxSoftwareVideoBuffer::create(0, 16, 16);
  uint32_t flags = 0;
  if (c.landscapeFlip) flags |= PmrVideoFrameContext::kFlagLandscapeFlip;
  if (c.contextMirror) flags |= PmrVideoFrameContext::kFlagMirror;
  // The constructor takes the camera code before the device code, the reverse of their order in
  // Case.
  packet->context = std::make_shared<PmrVideoFrameContext>(c.camera, c.device, flags);
  // The flip needs this switch as well as the flag bit set above; the table has rows with just one
  // of the two, and they keep the unflipped angle.
  packet->context->landscapeFlipEnabled = c.landscapeFlipEnabled ? 1 : 0;
  if (c.transform) {
    VideoTransformData data;
    data.kind = c.transform->kind;
    data.mirrorHorizontal = c.transform->h;
    data.mirrorVertical = c.transform->v;
    data.hasPerspective = c.transform->perspective;
    packet->context->setTransform(&data);
  }
  packet->invertMirror = c.invertMirror;
  packet->rotation = -1;  // must be overwritten
  return packet;
}

TEST(TxVideoTransform, OrientationsMirrorsAndRecordsGiveRotationAndMirroring) {
  const Transform mirrorV{0, 0, 1, 0};
  const Transform mirrorHV{0, 1, 1, 0};
  // Angles add up modulo 360. Device codes 8, 16 and 24 give 180, 270 and 90; camera codes 32, 64
  // and 96 give 180, 90 and 270; unknown codes give 0. An active landscape flip adds 180 to device
  // 16 or 24 only, so device 24 with camera 96 is 90 + 180 + 270 = 540, which becomes 180. A
  // vertical mirror counts as a half turn plus a horizontal mirror, so mirroring both ways leaves
  // 180 and no mirroring.
  const Case cases[] = {
      {"nothing", 0, 0, false, false, false, false, {}, 0, false},
      {"device 8", 8, 0, false, false, false, false, {}, 180, false},
      {"device 16, camera 32", 16, 32, false, false, false, false, {}, 90, false},
      {"device 24", 24, 0, false, false, false, false, {}, 90, false},
      {"device 24, landscape flip", 24, 0, true, true, false, false, {}, 270, false},
      {"device 16, landscape flip", 16, 0, true, true, false, false, {}, 90, false},
      {"device 16, flip not enabled", 16, 0, true, false, false, false, {}, 270, false},
      {"device 16, enabled without flip", 16, 0, false, true, false, false, {}, 270, false},
      {"device 8 ignores landscape flip", 8, 0, true, true, false, false, {}, 180, false},
      {"device 24, camera 96, flip (non-negative angle)", 24, 96, true, true, false, false, {}, 180, false},
      {"camera 96", 0, 96, false, false, false, false, {}, 270, false},
      {"camera 64", 0, 64, false, false, false, false, {}, 90, false},
      {"camera 32", 0, 32, false, false, false, false, {}, 180, false},
      {"unknown codes 4 and 100", 4, 100, false, false, false, false, {}, 0, false},
      {"context mirror", 0, 0, false, false, true, false, {}, 0, true},
      {"invertMirror without context mirror", 0, 0, false, false, false, true, {}, 0, true},
      {"invertMirror with context mirror", 0, 0, false, false, true, true, {}, 0, false},
      {"record mirrors horizontally", 0, 0, false, false, false, false, Transform{0, 1, 0, 0}, 0, true},
      {"record mirrors vertically", 0, 0, false, false, false, false, mirrorV, 180, true},
      {"record mirrors both ways", 0, 0, false, false, false, false, mirrorHV, 180, false},
      {"vertical mirror on device 24", 24, 0, false, false, false, false, mirrorV, 270, true},
      {"record with perspective still mirrors", 0, 0, false, false, false, false, Transform{0, 1, 1, 1}, 180,
       false},
      {"record of kind 1 is ignored", 8, 0, false, false, false, false, Transform{1, 1, 1, 0}, 180, false},
      {"record of kind 255 is ignored", 0, 0, false, false, true, false, Transform{255, 1, 0, 0}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh throttle for each row keeps one row's mirror message from affecting the next.
    bx::LogThrottle throttle;
    auto packet = packetFor(c);
    ovk::processVideoTransformData(packet, throttle);
    EXPECT_EQ(packet->rotation, c.rotation);
    EXPECT_EQ(packet->mirrored, c.mirrored);
  }
}

TEST(TxVideoTransform, MissingPacketPartsLeaveThePacketAlone) {
  bx::LogThrottle throttle;
  ovk::processVideoTransformData(nullptr, throttle);
  // Processed in full, this input would give rotation 180 and mirrored true, so both differ from
  // the 77 and false set below and any write would show.
  const Case rotated{"device 8", 8, 0, false, false, true, false, {}, 0, false};
  for (int missing = 0; missing < 2; ++missing) {
    auto packet = packetFor(rotated);
    if (missing == 0) packet->buffer.reset();
    if (missing == 1) packet->context.reset();
    packet->rotation = 77;
    packet->mirrored = false;
    ovk::processVideoTransformData(packet, throttle);
    EXPECT_EQ(packet->rotation, 77);
    EXPECT_FALSE(packet->mirrored);
  }
}

TEST(TxVideoTransform, MirrorMessageAtOnceThenOncePer15Seconds) {
  ovktest::LogCapture capture;
  bx::LogThrottle throttle;  // one per target class
  const Case plain{"h", 0, 0, false, false, false, false, Transform{0, 1, 0, 0}, 0, true};
  const Case withMatrix{"p", 0, 0, false, false, false, false, Transform{0, 1, 0, 1}, 0, true};
  const Case otherKind{"k", 0, 0, false, false, false, false, Transform{1, 1, 0, 0}, 0, true};
  const std::string line = "user 42 transform mirror: h:1,v:0";
  // The clock offset is process-wide, so it is put back at the end. The checks in between are
  // EXPECT, which carry on after a failure and so still reach that line.
  const int64_t savedDelta = gDeltaOfSteadyAndWallTime.load();

  // These two run before any plain record so that the count of 1 below also proves that silent
  // records don't start the 15 second window.
  ovk::processVideoTransformData(packetFor(withMatrix), throttle);
  ovk::processVideoTransformData(packetFor(otherKind), throttle);
  EXPECT_EQ(capture.count(-1, line), 0) << "records with a matrix or of another kind say nothing";

  ovk::processVideoTransformData(packetFor(plain), throttle);
  ovk::processVideoTransformData(packetFor(plain), throttle);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1);

  gDeltaOfSteadyAndWallTime -= 14000;  // 14 s later
  ovk::processVideoTransformData(packetFor(plain), throttle);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1);
  // 14000 + 1500 = 15500 ms since the first message. The held-back call at 14 s must not have
  // renewed the stamp, or only 1.5 s would have passed and the count would stay at 1.
  gDeltaOfSteadyAndWallTime -= 1500;  // 15.5 s after the first
  ovk::processVideoTransformData(packetFor(plain), throttle);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 2);

  // The stamp is renewed even while INFO is off.
  {
    ovktest::LogCapture quiet(LOG_LEVEL_WARN);
    gDeltaOfSteadyAndWallTime -= 16000;
    ovk::processVideoTransformData(packetFor(plain), throttle);
  }
  // No clock step comes before this call, so the stamp renewed in the block holds the message
  // back. Had it stayed at the second message, 16 s would have passed and the count would be 3.
  ovk::processVideoTransformData(packetFor(plain), throttle);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 2);
  gDeltaOfSteadyAndWallTime = savedDelta;
}

// The expected orientation is the negated rotation modulo 360, plus 180 when mirrored: 90 mirrored
// gives 270 + 180 = 450, which becomes 90. Rotations outside 0 to 359 are normalised too, so -90
// gives 90 and 450 gives 270.
TEST(TxVideoTransform, RendererOrientationTurnsBackAndMirrorsAsAHalfTurn) {
  struct Case {
    int rotation;
    bool mirrored;
    int orientation;
  };
  const Case cases[] = {{0, false, 0},  {90, false, 270},  {180, false, 180}, {270, false, 90},
                        {0, true, 180}, {90, true, 90},    {180, true, 0},    {270, true, 270},
                        {-90, false, 90}, {450, false, 270}};
  for (const Case& c : cases) {
    // The packet has no buffer or context set here; the result is checked against rotation and
    // mirrored alone.
    TxVideoFramePacket packet;
    packet.rotation = c.rotation;
    packet.mirrored = c.mirrored;
    const ovk::RendererOrientation r = ovk::rendererOrientation(packet);
    EXPECT_EQ(r.orientation, c.orientation) << c.rotation << (c.mirrored ? " mirrored" : "");
    EXPECT_EQ(r.mirrorVertically, c.mirrored) << c.rotation;
  }
}

}  // namespace
