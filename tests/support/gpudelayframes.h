#pragma once
// A hardware participant whose every frame is a picture of its own, written by the decoder's GPU
// shortly before delivery, beside a software participant: each frame, read back at its first draw,
// must show its own picture. With the simulation's GPU timeline on, a road that hands the decoder's
// work to GL without waiting for it shows the previous picture and fails here.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include "glpixels.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"

namespace ovktest {

struct DelayedFrames {
  int64_t firstPictureUid = 0;  // frame k shows the plain pattern of firstPictureUid + k
  int frames = 5;
  // Writes the decoder's picture of `uid` (as GPU work of the decoder's device).
  std::function<void(int64_t uid)> writePicture;
  std::function<std::shared_ptr<TxVideoFramePacket>()> packet;  // the hardware frame of the decoder's surface
  std::function<void(std::shared_ptr<TxVideoFramePacket>)> feed;
  std::function<QImage()> grab;  // draws the target once and reads it back
  std::function<std::string()> problems;
};

inline void expectEveryFrameShowsItsOwnPicture(const DelayedFrames& d, int64_t softUid) {
  TxVideoRenderWidget software;
  software.setUid(softUid);
  software.resize(128, 128);
  software.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&software));
  for (int frame = 0; frame < d.frames; ++frame) {
    SCOPED_TRACE(frame);
    const int64_t pictureUid = d.firstPictureUid + frame;
    d.writePicture(pictureUid);
    d.feed(d.packet());
    ostrel::TestPattern softPattern;
    softPattern.uid = softUid + frame;
    softPattern.drawUid = false;
    softPattern.drawMovingSquare = false;
    auto soft = std::make_shared<TxVideoFramePacket>();
    soft->uid = softUid;
    soft->buffer = ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV420P, 64, 64, softPattern);
    soft->context = std::make_shared<PmrVideoFrameContext>();
    software.preProcessVideoFrame(soft);
    soft.reset();
    const QImage img = d.grab();  // the frame's first draw
    EXPECT_TRUE(pixelNear(img, img.width() / 2, img.height() / 2, ostrel::testPatternColor(pictureUid)))
        << (d.problems ? d.problems() : std::string());
    const QImage softImg = software.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(pixelNear(softImg, 64, 64, ostrel::testPatternColor(softUid + frame)));
  }
  software.predestroy();
}

}  // namespace ovktest
