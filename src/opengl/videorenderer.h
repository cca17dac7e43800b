#pragma once
// Common base of the native renderers that a VideoRenderNode drives inside the Qt Quick scene graph.
//
// It keeps what a renderer must know about what to draw and where (frame, rotation, mirroring,
// frame size and formats, viewport, transform, opacity) and tracks what changed since the last
// pass with dirty flags that the concrete renderer consumes in Render().
//
// Threads: every call comes from the scene-graph render thread of one window. The frame lock still
// guards the current frame so that GetFrame() hands out a copy that keeps the frame alive while a
// pass draws. The dirty flags are atomics set and cleared by exchange.
//
// Pass order of a concrete renderer: viewport check; GetFrame(); Initialize() if needed;
// UpdateFrameInfo() if frame dirty; rebuild what size/format dirty demand; upload if frame dirty; draw.

#include <QMatrix4x4>
#include <QSize>

#include <atomic>
#include <memory>
#include <mutex>

#include <ostrel/txpixelformat.h>

#include "ovkglobal.h"
#include "threadcheck.h"

class TxVideoImageBuffer;

class OVK_TEST_EXPORT VideoRenderer {
 public:
  VideoRenderer();
  virtual ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // Viewport area in pixels above 64; a pass with an invalid viewport clears and draws nothing.
  virtual bool IsViewportValid() const;
  virtual bool IsInitialized() = 0;
  // Creates the GPU objects (render thread, graphics context current).
  virtual bool Initialize() = 0;
  virtual void Uninitialize() = 0;
  // Draws one pass.
  virtual void Render() = 0;
  // What a pass does when there is nothing to draw; the base does nothing.
  virtual void Clear();
  // Takes a new frame. The same frame object again changes nothing (not even rotation or mirroring).
  // An invalid frame drops the current one. Either way frame dirty is raised.
  virtual void SetFrame(int rotation, bool mirrored, const std::shared_ptr<TxVideoImageBuffer>& frame);
  // Stores the frame's size and formats; raises size dirty / format dirty for real changes and
  // returns whether anything changed.
  virtual bool UpdateFrameInfo(const std::shared_ptr<TxVideoImageBuffer>& frame);

  // Each raises its flag only when the value really changes (transform dirty, uniform dirty).
  void SetViewportSize(int width, int height);
  void SetMatrix(const QMatrix4x4& matrix);  // compared bit for bit
  void SetOpacity(float opacity);

  // Set by a concrete renderer whose graphics device is gone; the node then replaces the renderer.
  bool IsDeviceLost() const { return deviceLost_.load(); }

  // A copy of the current frame, taken under the frame lock.
  std::shared_ptr<TxVideoImageBuffer> GetFrame() const;

  // Aspect-fit rectangle of content with width / height = aspect inside a viewport, in viewport
  // pixels with y down. A degenerate viewport or aspect (not positive, not finite) gives the
  // whole viewport.
  static void ComputeFitRect(const QSize& viewport, float aspect, int& left, int& top, int& right,
                             int& bottom);
  // Logs why a frame is refused (at ERROR); an empty pointer is refused silently.
  static bool ValidateFrame(const std::shared_ptr<TxVideoImageBuffer>& frame);

  // Read access for the node, the renderers and tests.
  int ViewportWidth() const { return viewportWidth_; }
  int ViewportHeight() const { return viewportHeight_; }
  float Opacity() const { return opacity_; }
  const float* Transform() const { return transform_; }  // 16 floats, column-major
  int FrameWidth() const { return frameWidth_; }
  int FrameHeight() const { return frameHeight_; }
  int SoftwareFormat() const { return swFormat_; }
  int HardwareFormat() const { return hwFormat_; }
  const TxPixelFormatEx& PixelFormat() const { return pixelFormat_; }
  int Rotation() const { return rotation_; }
  bool Mirrored() const { return mirrored_; }
  unsigned int FrameCount() const { return frameCount_; }
  bool IsTransformDirty() const { return transformDirty_.load(); }
  bool IsSizeDirty() const { return sizeDirty_.load(); }
  bool IsFormatDirty() const { return formatDirty_.load(); }
  bool IsUniformDirty() const { return uniformDirty_.load(); }
  bool IsFrameDirty() const { return frameDirty_.load(); }

 protected:
  // Clears a dirty flag and returns whether it was set.
  static bool TakeFlag(std::atomic<bool>& flag) { return flag.exchange(false); }
  static void RaiseFlag(std::atomic<bool>& flag) { flag.exchange(true); }
  void SetDeviceLost() { deviceLost_.store(true); }

  std::atomic<bool> deviceLost_{false};
  int viewportWidth_ = 0;
  int viewportHeight_ = 0;
  float opacity_ = 1.0f;
  float transform_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int frameWidth_ = 0;
  int frameHeight_ = 0;
  int swFormat_ = TX_PIX_FMT_NONE;
  TxPixelFormatEx pixelFormat_{TX_PIX_FMT_YUV420P};
  int hwFormat_ = TX_PIX_FMT_NONE;
  // Width : height of one of the frame's pixels (our addition, from its colour description); a
  // change raises transform dirty, since the picture's shape changes with it.
  float sampleAspect_ = 1.0f;

  mutable std::mutex frameMutex_;  // guards: frame_
  std::shared_ptr<TxVideoImageBuffer> frame_;
  int rotation_ = 0;
  bool mirrored_ = false;

  std::atomic<bool> transformDirty_{false};  // viewport size, rotation or mirroring changed
  std::atomic<bool> sizeDirty_{false};       // frame size changed
  std::atomic<bool> formatDirty_{false};     // software or hardware format changed
  std::atomic<bool> uniformDirty_{false};    // transform or opacity changed
  std::atomic<bool> frameDirty_{false};      // a new frame was set, or the current one dropped
  unsigned int frameCount_ = 0;
  ovk::ThreadAffinity renderThread_;  // debug checks: passes come from one render thread
};
