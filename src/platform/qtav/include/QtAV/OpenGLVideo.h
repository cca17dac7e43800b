#pragma once
// Draws video frames with OpenGL into the current framebuffer: uploads a software frame's planes
// straight from their memory (no CPU copy), or maps a hardware frame through its
// "surface_interop" meta data (see SurfaceInterop.h), converts YUV to RGB by the frame's colour
// description (see VideoFrame::colorSpace()) and places the picture by the renderer's geometry.
// Works on desktop OpenGL (2.1 and later, compatibility or core) and OpenGL ES 2.0 / 3.x.
//
// Threading: setUserShader() and userShader() may be called from any thread. setUserShader() only
// stores the pointer, which each draw reads when it starts: a draw in flight on another thread may
// still be using the previous shader, so a shader may only be deleted where no draw can be using
// it (on the drawing thread, or between two draws). Everything else runs on the thread where the GL
// context is current.
//
// Lifetime: the frame drawn last is kept until the next one has been drawn (so a GPU surface is
// never released while it is shown); its GL objects are released by resetGL() with the context
// current, or dropped without GL calls when the context goes away first.

#include <memory>

#include <QColor>
#include <QMatrix4x4>
#include <mutex>

#include <QRectF>
#include <QSizeF>

#include "QtAV/VideoFormat.h"
#include "QtAV/VideoFrame.h"

class QOpenGLContext;

namespace QtAV {

class VideoShader;
class OpenGLVideoPrivate;

class Q_AV_EXPORT OpenGLVideo {
 public:
  // The formats the renderer draws (see OpenGLRendererBase::isSupported).
  static bool isSupported(VideoFormat::PixelFormat pixfmt);

  OpenGLVideo();
  ~OpenGLVideo();

  // Any thread. Not owned: the caller deletes a shader after uninstalling it.
  void setUserShader(VideoShader* shader);
  VideoShader* userShader() const;

  // GL thread. The frame to draw from now on; it replaces the shown one once it has been drawn.
  // An empty frame draws only the background.
  void setCurrentFrame(const VideoFrame& frame);
  // GL thread, context current: clears the current framebuffer to `color`.
  void fill(const QColor& color);

  OpenGLVideo(const OpenGLVideo&) = delete;
  OpenGLVideo& operator=(const OpenGLVideo&) = delete;

  // An addition of the build (not in the published 1.13 interface; see the library's qtavbuild.h).
  // Any thread: how many distinct frames have been drawn so far (a statistic; redraws of the same
  // frame don't count).
  quint64 drawnFrameCount() const;

 private:
  // The layer's own drawing interface (the published render(target, roi, transform) is not
  // provided); its renderers, and tests through the seam, use it.
  struct RenderOptions {
    int aspectMode = 1;         // VideoRenderer::OutAspectRatioMode, or the build's 3 and 4
    int ratio = 100;            // for mode 4
    int orientation = 0;        // degrees counter-clockwise
    bool mirror = false;        // top to bottom, after the orientation
    qreal opacity = 1.0;        // premultiplied output, blended when below 1
    QColor background = Qt::black;
    bool fillBackground = true;  // paint the target outside the picture (and all of it without one)
  };
  // GL thread, context current. Draws into the current framebuffer and viewport: `target` is the
  // drawing area in item coordinates (y down) and `itemToClip` maps item coordinates to clip space.
  // Leaves the GL state as it found it except the bound program, textures, array buffer and blend
  // state, which it resets to defaults (program 0, textures 0, unit 0, buffer 0, blending off).
  // Returns false when the frame could not be drawn (the background is still painted).
  bool render(const QRectF& target, const QMatrix4x4& itemToClip, const RenderOptions& options);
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
  friend class VideoRenderer;
  friend class OpenGLRendererBase;
  friend class QuickVideoNode;
  friend struct OpenGLVideoSeam;
  friend class OpenGLVideoPrivate;

  mutable std::mutex shaderMutex_;  // guards: userShader_, userShaderSerial_ (one read or write)
  VideoShader* userShader_ = nullptr;
  quint64 userShaderSerial_ = 0;
  std::unique_ptr<OpenGLVideoPrivate> d_;
};

}  // namespace QtAV
