// A host of the library: two widget tiles and two QML tiles, fed from four synthetic camera
// streams on threads of their own, the way a media engine delivers decoded frames.
//
//   host [--seconds S] [--screenshot FILE]
//
// With --seconds the host ends by itself, writes the screenshot (widget window left, QML window
// right), checks that every tile shows its stream and that no frame buffer is left alive, and exits
// non-zero if not.
#include <QApplication>
#include <QCommandLineParser>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>
#include <QWidget>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <renderermanager.h>
#include <txquickvideorenderdelegate.h>  // TxOpenglUtils::registerQmlType
#include <txvideoframedispatcher.h>
#include <txvideoitemmanager.h>
#include <txvideorenderwidget.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const std::vector<qint64> kWidgetUids{1001, 1002};
const std::vector<qint64> kQmlUids{2001, 2002};

// One synthetic camera: a test pattern of its uid at 30 frames a second, fed from its own thread.
class SyntheticStream {
 public:
  SyntheticStream(std::shared_ptr<TxVideoFrameDispatcher> dispatcher, qint64 uid)
      : dispatcher_(std::move(dispatcher)), uid_(uid), thread_([this] { run(); }) {}
  ~SyntheticStream() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    const auto context = std::make_shared<PmrVideoFrameContext>();
    ostrel::TestPattern pattern;
    pattern.uid = uid_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      // On the engine's delivery threads, for every decoded frame:
      if (auto buffer = ostrel::makeTestPatternBuffer(0 /* YUV420P */, 320, 240, pattern))
        dispatcher_->feedVideoFrame(buffer, context, uid_, /*invertMirror=*/false);
      ++pattern.frameIndex;
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(33), [this] { return stop_; });
    }
  }

  std::shared_ptr<TxVideoFrameDispatcher> dispatcher_;
  const qint64 uid_;
  std::mutex mutex_;  // guards: stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The centre of a tile is plain background: the uid's colour.
bool showsStream(const QImage& shot, QPoint centre, qint64 uid) {
  const ostrel::Rgb want = ostrel::testPatternColor(uid);
  const QColor got = shot.pixelColor(centre);
  const auto near = [](int a, int b) { return std::abs(a - b) <= 12; };
  const bool ok = near(got.red(), want.r) && near(got.green(), want.g) && near(got.blue(), want.b);
  if (!ok)
    std::fprintf(stderr, "host: tile of uid %lld shows (%d,%d,%d), expected (%d,%d,%d)\n",
                 static_cast<long long>(uid), got.red(), got.green(), got.blue(), want.r, want.g, want.b);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up, before the application object exists: render type, backend, hardware interop.
  RendererManager::RenderType type = RendererManager::RenderOpenGL;
  RendererManager::Instance().Initialize(type, 2, RendererManager::OpenGLAuto);

  QApplication app(argc, argv);
  QCommandLineParser options;
  options.addOption({"seconds", "End after S seconds and check the result.", "S"});
  options.addOption({"screenshot", "Write the final picture to FILE.", "FILE"});
  options.process(app);

  TxOpenglUtils::registerQmlType();  // QML module "TxOpengl" 1.0
  RendererManager& renderers = RendererManager::Instance();
  renderers.SetFps(30);
  renderers.start();  // batches widget repaints

  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  auto manager = std::make_unique<TxVideoItemManager>();
  manager->setVideoFrameDispatcher(dispatcher);  // installs the default processor
  dispatcher->start();

  // Widget tiles.
  auto widgetWindow = std::make_unique<QWidget>();
  widgetWindow->setWindowTitle("widget tiles");
  auto* row = new QHBoxLayout(widgetWindow.get());
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  std::vector<TxVideoRenderWidget*> widgetTiles;
  for (qint64 uid : kWidgetUids) {
    auto* tile = new TxVideoRenderWidget(widgetWindow.get());
    tile->setFixedSize(160, 120);
    tile->setUid(uid);
    manager->addRenderItem(tile);
    row->addWidget(tile);
    widgetTiles.push_back(tile);
  }
  widgetWindow->show();

  // QML tiles: they register themselves with the manager the host hands to QML.
  auto qmlWindow = std::make_unique<QQuickView>();
  qmlWindow->setTitle("QML tiles");
  qmlWindow->engine()->addImportPath(HOST_QML_IMPORT_DIR);  // QtAV's QML module "QtAV" (VideoOutput2)
  QStringList qmlUids;
  for (qint64 uid : kQmlUids) qmlUids << QString::number(uid);
  qmlWindow->rootContext()->setContextProperty("videoItemManager", manager.get());
  qmlWindow->rootContext()->setContextProperty("tileUids", qmlUids);
  renderers.SetContextObject(qmlWindow->rootContext());  // QML sees useOpenGL
  qmlWindow->setSource(QUrl("qrc:/tiles.qml"));
  if (qmlWindow->status() != QQuickView::Ready) return 2;
  qmlWindow->show();

  std::vector<std::unique_ptr<SyntheticStream>> streams;
  for (qint64 uid : kWidgetUids) streams.push_back(std::make_unique<SyntheticStream>(dispatcher, uid));
  for (qint64 uid : kQmlUids) streams.push_back(std::make_unique<SyntheticStream>(dispatcher, uid));

  bool pictureOk = true;
  bool ok = true;
  const double seconds = options.value("seconds").toDouble(&ok);
  if (ok && seconds > 0) {
    QTimer::singleShot(int(seconds * 1000), &app, [&] {
      const QImage widgets = widgetWindow->grab().toImage();
      const QImage qml = qmlWindow->grabWindow();
      QImage shot(widgets.width() + qml.width(), std::max(widgets.height(), qml.height()), QImage::Format_RGB32);
      shot.fill(Qt::black);
      QPainter painter(&shot);
      painter.drawImage(0, 0, widgets);
      painter.drawImage(widgets.width(), 0, qml);
      painter.end();
      for (size_t i = 0; i < kWidgetUids.size(); ++i)
        pictureOk &= showsStream(shot, QPoint(160 * int(i) + 80, 60), kWidgetUids[i]);
      for (size_t i = 0; i < kQmlUids.size(); ++i)
        pictureOk &= showsStream(shot, QPoint(widgets.width() + 160 * int(i) + 80, 60), kQmlUids[i]);
      if (options.isSet("screenshot")) shot.save(options.value("screenshot"));
      app.quit();
    });
  }
  app.exec();

  // Shut-down: streams and dispatcher first, then the targets (their GPU surfaces go with the
  // closing mark), then the manager and the renderer manager's batch thread.
  streams.clear();
  dispatcher->stop();
  for (TxVideoRenderWidget* tile : widgetTiles) {
    tile->predestroy();
    manager->removeRenderItem(tile);
  }
  qmlWindow.reset();  // the QML tiles predestroy and unregister themselves
  widgetWindow.reset();
  manager.reset();
  dispatcher.reset();
  renderers.stop();

  const long long alive = TxVideoImageBuffer::liveCount();
  std::printf("host: %s, %lld frame buffers alive at exit\n", pictureOk ? "every tile shows its stream" : "WRONG PICTURE",
              alive);
  return pictureOk && alive == 0 ? 0 : 1;
}
