#pragma once
// Draws video frames with OpenGL into the current framebuffer: uploads a software frame's planes
// straight from their memory (no CPU copy), or maps a hardware frame through its
// "surface_interop" meta data (see VideoSurfaceInterop.h), converts YUV to RGB (BT.601 limited
// range unless the frame's meta data says otherwise) and places the picture by the renderer's
// geometry. Works on desktop OpenGL (2.1 and later, compatibility or core) and OpenGL ES 2.0 / 3.x.
//
// Threading: setUserShader() and userShader() may be called from any thread; they are serialised
// with drawing, so once setUserShader() returned the previous shader is no longer used and may be
// deleted. Everything else runs on the thread where the GL context is current.
//
// Lifetime: the frame drawn last is kept until the next one has been drawn (so a GPU surface is
// never released while it is shown); its GL objects are released by resetGL() with the context
// current, or dropped without GL calls when the context goes away first.

#include <memory>

#include <QColor>
#include <QMatrix4x4>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QRectF>
#include <QSizeF>

#include "QtAV/VideoFrame.h"

class QOpenGLContext;

namespace QtAV {

class VideoShader;
class OpenGLVideoPrivate;

class OpenGLVideo {
 public:
  struct RenderOptions {
    int aspectMode = 1;         // VideoRenderer::OutAspectRatioMode
    int ratio = 100;            // for ContentFitAspectRatio
    int orientation = 0;        // degrees clockwise
    bool mirror = false;        // top to bottom, after the orientation
    qreal opacity = 1.0;        // premultiplied output, blended when below 1
    QColor background = Qt::black;
    bool fillBackground = true;  // paint the target outside the picture (and all of it without one)
  };

  OpenGLVideo();
  ~OpenGLVideo();

  // Any thread. Not owned: the caller deletes a shader after uninstalling it.
  void setUserShader(VideoShader* shader);
  VideoShader* userShader() const;

  // GL thread. The frame to draw from now on; it replaces the shown one once it has been drawn.
  // An empty frame draws only the background.
  void setCurrentFrame(const VideoFrame& frame);
  // The frame the next render() draws.
  VideoFrame currentFrame() const;

  // GL thread, context current. Draws into the current framebuffer and viewport: `target` is the
  // drawing area in item coordinates (y down) and `itemToClip` maps item coordinates to clip space.
  // Leaves the GL state as it found it except the bound program, textures, array buffer and blend
  // state, which it resets to defaults (program 0, textures 0, unit 0, buffer 0, blending off).
  // Returns false when the frame could not be drawn (the background is still painted).
  bool render(const QRectF& target, const QMatrix4x4& itemToClip, const RenderOptions& options);

  // Any thread: how many distinct frames have been drawn so far (a statistic; redraws of the same
  // frame don't count).
  quint64 drawnFrameCount() const;

  // GL thread, context current: releases every GL object (they are recreated on demand).
  void resetGL();
  // GL thread, context current: drops the frame to draw and the one shown, and with them what their
  // meta data keeps alive (a GPU surface is released here, with its context current).
  void clearFrames();

  // The rectangle of a picture of `frameSize` (with display aspect ratio `dar`, the frame's own
  // when <= 0) in a target of `targetSize`, by aspect mode (see VideoRenderer), relative to the
  // target's top-left corner; may extend past the target.
  static QRectF videoRect(const QSizeF& targetSize, const QSizeF& frameSize, qreal dar, int mode,
                          int ratio, int orientation);

  OpenGLVideo(const OpenGLVideo&) = delete;
  OpenGLVideo& operator=(const OpenGLVideo&) = delete;

 private:
  // guards: userShader_, userShaderSerial_, drawing_, drawingThread_. Not held while drawing (GL
  // calls take the driver's own locks); setUserShader() waits on shaderIdle_ for a draw to end.
  mutable std::mutex shaderMutex_;
  std::condition_variable shaderIdle_;
  VideoShader* userShader_ = nullptr;
  quint64 userShaderSerial_ = 0;
  bool drawing_ = false;
  std::thread::id drawingThread_;
  std::unique_ptr<OpenGLVideoPrivate> d_;
};

}  // namespace QtAV
