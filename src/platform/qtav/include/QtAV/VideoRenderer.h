#pragma once
// A video output: takes frames from any thread and shows them.
//
// receive() records the frame's size and aspect and hands the frame to the subclass's
// receiveFrame() (under the renderer's frame lock); a subclass keeps it and asks for a repaint
// with updateUi(); it draws when its surface paints, in drawFrame(). The layer's own OpenGL
// renderers keep only the newest frame not drawn yet (an older undrawn one is dropped on the
// receiving thread); the frame on screen, and anything its meta data keeps alive (a GPU surface for
// example), stays alive until the next frame has been drawn. An empty frame clears the picture to
// the background colour.
//
// Threading contract
//   - receive(), setUpdateCallback(), the geometry setters and every getter may be called from any
//     thread; they take the renderer's own locks only briefly and never wait for drawing.
//   - Drawing happens on the thread of the renderer's GL context: the GUI thread for widgets, the
//     scene graph's render thread for Qt Quick.
//   - A repaint is wanted whenever a frame arrives or the geometry changes (updateUi()). With an
//     update callback installed, updateUi() calls callback->Update(this) right there, on the
//     thread that caused it, and does not repaint on its own. Without one it asks the renderer's
//     widget() (or qwindow()) for a repaint, queued to its thread when called elsewhere.
//   - setUpdateCallback() waits for an Update() call in flight on another thread to return, so a
//     callback object may be destroyed once it has been removed. Update() must not call
//     setUpdateCallback() of the same renderer.

#include <mutex>

#include <QColor>
#include <QRect>
#include <QSize>

#include "QtAV/VideoFormat.h"
#include "QtAV/VideoFrame.h"

QT_BEGIN_NAMESPACE
class QWidget;
class QWindow;
QT_END_NAMESPACE

namespace QtAV {

class OpenGLVideo;
class VideoRenderer;

using VideoRendererId = int;

// ---- Additions of the player build this library is made for -------------------------------------
// Besides the published interface the build offers: the repaint callback below with
// VideoRenderer::setUpdateCallback(); setOutAspectRatioMode() with a ratio and the extra modes
// 3 (crop) and 4 (content fit by the ratio), passed as int; OpenGLWidgetRenderer::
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

  // Renderer factory. Register<C>(id, name) makes C (default-constructible) available to
  // create(id) and create(name); false when the id is taken. The layer registers its widget
  // renderer (VideoRendererId_OpenGLWidget, "OpenGLWidget", QtAVWidgets/global.h).
  template <class C>
  static bool Register(VideoRendererId id, const char* name) {
    return Register(id, create<C>, name);
  }
  // A new renderer of a registered id or name (the caller owns it); null when none is registered.
  static VideoRenderer* create(VideoRendererId id);
  static VideoRenderer* create(const char* name);
  // Walks the registered ids: null gives the first, an id's address the next; null at the end.
  static VideoRendererId* next(VideoRendererId* id = nullptr);
  // The registered name of a renderer id; null for an id that is not registered.
  static const char* name(VideoRendererId id);
  // The id registered under `name` (compared case-insensitively); 0 when none.
  static VideoRendererId id(const char* name);

  VideoRenderer();
  virtual ~VideoRenderer();
  virtual VideoRendererId id() const = 0;

  // Any thread. Records the frame's size and display aspect ratio and hands the frame to
  // receiveFrame(); returns what that returns (the layer's renderers: always true). A frame that is
  // not valid (an empty one, for example) replaces the picture: only the background is drawn.
  bool receive(const VideoFrame& frame);
  // Whether the renderer draws frames of `pixfmt`.
  virtual bool isSupported(VideoFormat::PixelFormat pixfmt) const = 0;

  // Display aspect ratio of the last frame received; 0 before any and for an invalid frame.
  qreal sourceAspectRatio() const;

  // Any thread. The published setter: one of the three modes above.
  void setOutAspectRatioMode(OutAspectRatioMode mode);
  // ---- Build addition ----
  // Any thread. `mode` is an OutAspectRatioMode value or one of the build's numbers 3 and 4;
  // `ratio` is used by mode 4.
  void setOutAspectRatioMode(int mode, int ratio);
  // The mode set last when it is one of the published three; CustomAspectRation while one of the
  // build's modes (or any other number) is set.
  OutAspectRatioMode outAspectRatioMode() const;

  // Size of the drawing target in device-independent pixels; the layer's renderers keep it up to
  // date themselves.
  void resizeRenderer(const QSize& size);
  void resizeRenderer(int width, int height);
  QSize rendererSize() const;
  int rendererWidth() const;
  int rendererHeight() const;
  // Size of the last frame received (0x0 before any or after an empty frame).
  QSize videoFrameSize() const;

  // Any thread. Degrees counter-clockwise on screen: 0, 90, 180 or 270; other values are reduced
  // modulo 360 (negative ones included) and ignored unless a multiple of 90.
  int orientation() const;
  void setOrientation(int value);

  // The picture's rectangle for the current target size (see OutAspectRatioMode), rounded to
  // whole pixels; may extend past the target in the crop modes. Empty before a frame arrived.
  QRect videoRect() const;

  // The window or widget the renderer draws in, if it is one; null by default.
  virtual QWindow* qwindow() { return nullptr; }
  virtual QWidget* widget() { return nullptr; }

  // Any thread. Colour of the target where no picture is (black by default).
  QColor backgroundColor() const;
  void setBackgroundColor(const QColor& c);

  // The OpenGL drawing object, or null for renderers that have none.
  virtual OpenGLVideo* opengl() const { return nullptr; }

  // ---- Build addition ----
  // Any thread; null removes the callback. Not owned. Waits for an Update() in flight on another
  // thread to return, so a callback object may be destroyed once it has been removed.
  void setUpdateCallback(VideoRendererUpdate* callback);
  // ---- Build addition (declared for the widget renderer; on every renderer here) ----
  // Any thread. Mirror the shown picture top to bottom (after the orientation is applied).
  virtual void setVerticallyMirror(bool mirror);

  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

 protected:
  // Called by receive() with the renderer's frame lock held: keep the frame (it is implicitly
  // shared, so a copy is cheap) and ask for a repaint with updateUi(). Return false to refuse it.
  virtual bool receiveFrame(const VideoFrame& frame) = 0;
  // Draw the frame kept, on the surface's paint.
  virtual void drawFrame() = 0;
  // Ask for a repaint: the update callback when one is installed; else an update of widget() or
  // qwindow(), queued to its thread when called from another. Any thread.
  virtual void updateUi();

 private:
  using Creator = VideoRenderer* (*)();
  static bool Register(VideoRendererId id, Creator creator, const char* name);
  template <class C>
  static VideoRenderer* create() {
    return new C();
  }

  // What a draw needs, taken in one go under the settings lock (the layer's renderers only).
  struct DrawSettings {
    int aspectMode = VideoAspectRatio;
    int ratio = 0;
    int orientation = 0;
    bool mirror = false;
    QColor background = Qt::black;
  };
  DrawSettings drawSettings() const;
  bool isVerticallyMirrored() const;
  // Calls the update callback if one is installed; false when none is.
  bool callUpdateCallback();
  friend class OpenGLRendererBase;
  friend class QuickVideoRenderer;

  std::mutex frameMutex_;  // held while receiveFrame() runs (the subclass's frame hand-over)
  mutable std::mutex mutex_;  // guards: the fields below
  QSize frameSize_;
  double frameDar_ = 0.0;
  DrawSettings state_;
  QSize rendererSize_;

  mutable std::mutex callbackMutex_;  // guards: callback_, and is held while Update() runs
  VideoRendererUpdate* callback_ = nullptr;
  friend VideoRendererUpdate* qtavtest_updateCallback(const VideoRenderer& r);
  friend int qtavtest_aspectMode(const VideoRenderer& r);
  friend int qtavtest_aspectRatio(const VideoRenderer& r);
  friend bool qtavtest_verticallyMirrored(const VideoRenderer& r);
};

}  // namespace QtAV
