#pragma once
// A video output: takes frames from any thread and shows the newest one.
//
// Threading contract
//   - receive(), setUpdateCallback(), the geometry setters and every getter may be called from any
//     thread; they take the renderer's own locks only briefly and never wait for drawing.
//   - Drawing happens on the thread of the renderer's GL context: the GUI thread for widgets, the
//     scene graph's render thread for Qt Quick.
//   - A repaint is wanted whenever a frame arrives or the geometry changes. With an update callback
//     installed the renderer calls callback->Update(this) right there, on the thread that caused
//     it, and does not repaint on its own. Without one it repaints itself, always on its own
//     (GUI) thread: requests from other threads are queued to it.
//   - setUpdateCallback() waits for an Update() call in flight on another thread to return, so a
//     callback object may be destroyed once it has been removed. Update() must not call
//     setUpdateCallback() of the same renderer.
//
// Frames: receive() keeps only the newest frame not drawn yet (an older undrawn one is dropped on
// the receiving thread). The frame on screen, and anything its meta data keeps alive (a GPU surface
// for example), stays alive until the next frame has been drawn. An empty frame clears the picture
// to the background colour.

#include <QColor>
#include <mutex>

#include <QRectF>
#include <QSize>

#include "QtAV/VideoFrame.h"

namespace QtAV {

class OpenGLVideo;
class VideoRenderer;

using VideoRendererId = int;
// Id of the widget renderer (registered as "OpenGLWidget"). The Qt Quick renderers of this layer
// are not registered: VideoRenderer::name() of their ids is null.
extern const VideoRendererId VideoRendererId_OpenGLWidget;

// ---- Additions of the player build this library is made for -------------------------------------
// Besides the published interface the build offers: the repaint callback below with
// VideoRenderer::setUpdateCallback(); setOutAspectRatioMode() with a ratio and the extra modes
// 3 (crop) and 4 (content fit by the ratio), passed as numbers; OpenGLWidgetRenderer::
// setVerticallyMirror(); a pre-sampling hook of VideoShader; and, on the renderers used from QML,
// the properties "fillMode", "videoContentFitRatio", "orientation" and "mirrorVertically".

// Repaint callback: lets the owner of a renderer decide when it repaints (for example to pace
// repaints). Update() runs on whatever thread the renderer decided to repaint.
class Q_AV_EXPORT VideoRendererUpdate {
 public:
  VideoRendererUpdate();
  virtual ~VideoRendererUpdate();
  virtual void Update(VideoRenderer* renderer) = 0;

  VideoRendererUpdate(const VideoRendererUpdate&) = delete;
  VideoRendererUpdate& operator=(const VideoRendererUpdate&) = delete;
};
// ---- End of the build's additions (the members are marked where they are declared) ------------

class Q_AV_EXPORT VideoRenderer {
 public:
  // Values of setOutAspectRatioMode(). Geometry, for a frame of aspect a (its display aspect
  // ratio, inverted when turned by 90 or 270 degrees) in a target of W x H:
  //   RendererAspectRatio (0): stretched over the whole target;
  //   VideoAspectRatio (1): the largest rectangle of aspect a inside the target, centred (fit);
  //   CustomAspectRation (2, the name as published): drawn as VideoAspectRatio here;
  //   3 (the build's crop): the smallest rectangle of aspect a covering the target, centred, the
  //     overflow cut off;
  //   4 (the build's content fit): with ratio r clamped to [0, 100], the picture's size moves
  //     linearly from the fit size (r = 0) to the crop size (r = 100), centred and cut at the
  //     target; 100 (the default) fills the target. Example: 1280x720 in 400x400 at r = 50 is a
  //     555.6 x 312.5 rectangle centred on the target: a visible band 400 wide and 312.5 high.
  //   Any other mode draws as VideoAspectRatio.
  // No fixed underlying type, as published: its values are 0..3, so the build's modes travel as
  // int (the two-argument setter) and are never held in this type.
  enum OutAspectRatioMode {
    RendererAspectRatio,
    VideoAspectRatio,
    CustomAspectRation
  };

  virtual ~VideoRenderer();

  virtual VideoRendererId id() const = 0;
  // The registered name of a renderer id; null for an id that is not registered.
  static const char* name(VideoRendererId id);

  // Any thread. Takes the frame as the one to show next, whatever it is, and asks for a repaint;
  // always true. A frame that is not valid (an empty one, for example) replaces the picture: only
  // the background is drawn.
  bool receive(const VideoFrame& frame);

  // Any thread. Degrees counter-clockwise on screen: 0, 90, 180 or 270; other values are reduced
  // modulo 360 (negative ones included) and ignored unless a multiple of 90.
  void setOrientation(int value);
  int orientation() const;

  // ---- Build addition ----
  // Any thread; null removes the callback. Not owned. Waits for an Update() in flight on another
  // thread to return, so a callback object may be destroyed once it has been removed.
  void setUpdateCallback(VideoRendererUpdate* callback);
  // Any thread. The published setter: one of the three modes above (ratio 0).
  void setOutAspectRatioMode(OutAspectRatioMode mode);
  // ---- Build addition ----
  // Any thread. `mode` is an OutAspectRatioMode value or one of the build's numbers 3 and 4;
  // `ratio` is used by mode 4.
  void setOutAspectRatioMode(int mode, int ratio);
  // The mode set last when it is one of the published three; CustomAspectRation while one of the
  // build's modes (or any other number) is set.
  OutAspectRatioMode outAspectRatioMode() const;
  // ---- Build addition ----
  // Any thread. Mirror the shown picture top to bottom (after the orientation is applied).
  virtual void setVerticallyMirror(bool mirror);
  bool isVerticallyMirrored() const;
  // Any thread. Colour of the target where no picture is (black by default).
  void setBackgroundColor(const QColor& c);
  QColor backgroundColor() const;

  // Size of the last frame received (0x0 before any or after an empty frame).
  QSize videoFrameSize() const;
  // The picture's rectangle for the current target size (see OutAspectRatioMode); may extend past
  // the target in the crop modes. Empty before a frame arrived.
  QRectF videoRect() const;
  // Size of the drawing target in device-independent pixels, kept up to date by the subclass.
  QSize rendererSize() const;

  // The OpenGL drawing object, or null for renderers that have none.
  virtual OpenGLVideo* opengl() const;

  // Any thread: ask for a repaint (through the callback when one is installed).
  void scheduleRepaint();

 protected:
  VideoRenderer();
  // Repaint on the renderer's own thread; called when no callback is installed, from any thread
  // (implementations queue to their own thread when called elsewhere).
  virtual void repaintSelf() = 0;
  void setRendererSize(const QSize& s);

  // What a draw needs, taken in one go under the renderer's lock.
  struct DrawSettings {
    int aspectMode = VideoAspectRatio;
    int ratio = 100;
    int orientation = 0;
    bool mirror = false;
    QColor background = Qt::black;
  };
  DrawSettings drawSettings() const;
  // GL thread: moves the newest undrawn frame into *out; false when there is none since last time.
  bool takePendingFrame(VideoFrame* out);

 private:
  mutable std::mutex mutex_;  // guards: every field below except the callback pair
  VideoFrame pending_;
  bool hasPending_ = false;
  QSize frameSize_;
  double frameDar_ = 0.0;
  DrawSettings state_;
  QSize rendererSize_;

  mutable std::mutex callbackMutex_;  // guards: callback_, and is held while Update() runs
  VideoRendererUpdate* callback_ = nullptr;
  friend VideoRendererUpdate* qtavtest_updateCallback(const VideoRenderer& r);
  friend int qtavtest_aspectMode(const VideoRenderer& r);
  friend int qtavtest_aspectRatio(const VideoRenderer& r);

  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;
};

}  // namespace QtAV
