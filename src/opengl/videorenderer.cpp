/*
 * Holds the drawing state shared by concrete renderers and records differences as dirty flags. The
 * setters compare with the stored value before raising a flag, so repeating a value costs no
 * rebuild. SetFrame() only validates and stores the frame; its size, formats and pixel shape are
 * compared later, when a pass calls UpdateFrameInfo(). ComputeFitRect() and ValidateFrame() use no
 * object state.
 */
#include "videorenderer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"

VideoRenderer::VideoRenderer() = default;

VideoRenderer::~VideoRenderer() {
  std::lock_guard<std::mutex> lock(frameMutex_);
  frame_.reset();
}

bool VideoRenderer::IsViewportValid() const {
  // Negative sides never make a drawable viewport, whatever their product; the product is taken
  // wide so that huge sizes cannot overflow.
  if (viewportWidth_ <= 0 || viewportHeight_ <= 0) return false;
  // The limit itself is refused: 8 x 8 = 64 is invalid, 9 x 8 = 72 is valid.
  return int64_t(viewportWidth_) * int64_t(viewportHeight_) > 64;
}

void VideoRenderer::Clear() {}

void VideoRenderer::SetFrame(int rotation, bool mirrored,
                             const std::shared_ptr<TxVideoImageBuffer>& frame) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  // An empty pointer does not take this exit even when no frame is held, so each such call raises
  // frame dirty again.
  if (frame == frame_ && frame) return;
  if (ValidateFrame(frame)) {
    frame_ = frame;
    ++frameCount_;
  } else {
    frame_.reset();
  }
  // Rotation and mirroring are taken over even when the frame was refused, so the next valid frame
  // is compared with these values.
  if (rotation != rotation_) {
    rotation_ = rotation;
    RaiseFlag(transformDirty_);
  }
  if (mirrored != mirrored_) {
    mirrored_ = mirrored;
    RaiseFlag(transformDirty_);
  }
  RaiseFlag(frameDirty_);
}

bool VideoRenderer::UpdateFrameInfo(const std::shared_ptr<TxVideoImageBuffer>& frame) {
  if (!frame) return false;
  bool changed = false;
  const TxVideoSize size = frame->size();
  if (size.width != frameWidth_ || size.height != frameHeight_) {
    frameWidth_ = size.width;
    frameHeight_ = size.height;
    RaiseFlag(sizeDirty_);
    changed = true;
  }
  const int sw = frame->format();
  const int hw = frame->hwFormat();
  if (sw != swFormat_ || hw != hwFormat_) {
    swFormat_ = sw;
    hwFormat_ = hw;
    // Built from the software format alone; a change of only the hardware format rebuilds it with
    // the same value but still raises format dirty.
    pixelFormat_ = TxPixelFormatEx(sw);
    RaiseFlag(formatDirty_);
    changed = true;
  }
  const float sampleAspect = frame->colorDescription().sampleAspect();
  if (sampleAspect != sampleAspect_) {
    sampleAspect_ = sampleAspect;
    // Not reported through the return value: a caller that looks only at the result would miss a
    // change of pixel shape, which shows in transform dirty alone.
    RaiseFlag(transformDirty_);
  }
  return changed;
}

void VideoRenderer::SetViewportSize(int width, int height) {
  if (width == viewportWidth_ && height == viewportHeight_) return;
  viewportWidth_ = width;
  viewportHeight_ = height;
  RaiseFlag(transformDirty_);
}

void VideoRenderer::SetMatrix(const QMatrix4x4& matrix) {
  // A bitwise comparison treats 0.0 and -0.0 as different, which costs at most one needless
  // uniform update.
  if (std::memcmp(transform_, matrix.constData(), sizeof(transform_)) == 0) return;
  std::memcpy(transform_, matrix.constData(), sizeof(transform_));
  RaiseFlag(uniformDirty_);
}

void VideoRenderer::SetOpacity(float opacity) {
  if (opacity == opacity_) return;
  opacity_ = opacity;
  RaiseFlag(uniformDirty_);
}

std::shared_ptr<TxVideoImageBuffer> VideoRenderer::GetFrame() const {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return frame_;
}

void VideoRenderer::ComputeFitRect(const QSize& viewport, float aspect, int& left, int& top,
                                   int& right, int& bottom) {
  const int w = viewport.width();
  const int h = viewport.height();
  left = 0;
  top = 0;
  right = w;
  bottom = h;
  // A NaN, infinite or non-positive aspect, or an empty viewport, would make the truncations below
  // undefined or the rectangle inside out.
  if (w <= 0 || h <= 0 || !(aspect > 0.0f) || !std::isfinite(aspect)) return;
  // A viewport wider than the content gets bars left and right, otherwise top and bottom. For 1000
  // x 500 and aspect 1.5, 2.0 > 1.5 gives cw = 750, left = 125, right = 875. For 500 x 500 and
  // aspect 2, ch = 250, top = 125, bottom = 375. An odd remainder goes to the right or bottom bar.
  if (float(w) / float(h) > aspect) {
    const int cw = int(float(h) * aspect);
    left = (w - cw) / 2;
    right = left + cw;
  } else {
    const int ch = int(float(w) / aspect);
    top = (h - ch) / 2;
    bottom = top + ch;
  }
}

bool VideoRenderer::ValidateFrame(const std::shared_ptr<TxVideoImageBuffer>& frame) {
  if (!frame) return false;
  const TxVideoSize size = frame->size();
  // Negative sides are refused too: no texture can be made from them.
  if ((size.width == 0 && size.height == 0) || size.width < 0 || size.height < 0) {
    LOGFMTE("invalid size - frame: %p, size: (%dx%d)", static_cast<const void*>(frame.get()),
            size.width, size.height);
    return false;
  }
  const int sw = frame->format();
  // Checked for hardware frames as well: a supported hardware format does not excuse an
  // unsupported software format.
  if (sw != TX_PIX_FMT_YUV420P && sw != TX_PIX_FMT_NV12 && sw != TX_PIX_FMT_BGRA) {
    LOGFMTE("invalid sw format - frame: %p, sw format: %d", static_cast<const void*>(frame.get()), sw);
    return false;
  }
  const int hw = frame->hwFormat();
  if (hw != TX_PIX_FMT_NONE && hw != TX_PIX_FMT_DXVA2_VLD && hw != TX_PIX_FMT_D3D11VA_VLD &&
      hw != TX_PIX_FMT_D3D11) {
    LOGFMTE("invalid hw format - frame: %p, hw format: %d", static_cast<const void*>(frame.get()), hw);
    return false;
  }
  return true;
}
