#pragma once
// A renderer a host writes itself against QtAV's published headers: a plain QWidget that takes
// frames through VideoRenderer::receive, keeps them in receiveFrame, and paints them with QPainter
// from VideoFrame::toImage in drawFrame. Registered with the renderer factory under "HostImage".
#include <QPainter>
#include <QResizeEvent>
#include <QWidget>

#include <QtAV/QtAV>

#include <mutex>

class HostImageRenderer : public QWidget, public QtAV::VideoRenderer {
 public:
  static constexpr QtAV::VideoRendererId kId = 0x484f5354;  // "HOST"
  static bool registerRenderer() { return QtAV::VideoRenderer::Register<HostImageRenderer>(kId, "HostImage"); }

  QtAV::VideoRendererId id() const override { return kId; }
  bool isSupported(QtAV::VideoFormat::PixelFormat pixfmt) const override {
    return QtAV::VideoFormat::pixelFormatToFFmpeg(pixfmt) >= 0;
  }
  QWidget* widget() override { return this; }

 protected:
  // Any thread (the engine's or the dispatcher's): keep the frame, ask for a repaint.
  bool receiveFrame(const QtAV::VideoFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_ = frame;
    }
    updateUi();  // posts an update of widget() to the GUI thread
    return true;
  }
  void drawFrame() override {
    QtAV::VideoFrame frame;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame = frame_;
    }
    QPainter painter(this);
    painter.fillRect(rect(), backgroundColor());
    if (frame.isValid()) painter.drawImage(rect(), frame.toImage(QImage::Format_RGB32, size()));
  }
  void paintEvent(QPaintEvent*) override { drawFrame(); }
  void resizeEvent(QResizeEvent* e) override {
    resizeRenderer(e->size());
    QWidget::resizeEvent(e);
  }

 private:
  std::mutex mutex_;  // guards: frame_ (received on any thread, painted on the GUI thread)
  QtAV::VideoFrame frame_;
};
