// The wall benchmark: K streams of pre-generated YUV420P frames, fed at a fixed rate through the
// frame dispatcher, shown in K tiles of one window six ways, one after the other in one process:
//   widgets  TxVideoRenderWidget tiles (the video wall's widgets mode)
//   qml      QmlOpenglItem tiles bound to the QtAV renderer (the wall's qml mode)
//   native   VideoRenderItem tiles (the wall's native mode)
//   naive    a grid of one QOpenGLWidget per tile, each frame uploaded with glTexImage2D
//   floor    one context that uploads (into storage made once) and draws every tile, one swap
//   blank    the naive grid with tiles that take each frame and draw nothing: what Qt's
//            composition of K QOpenGLWidgets costs before any video, the least a widget grid pays
// Per mode and K it reports the tiles' shown frame rates (mean and minimum), the frames delivered
// to each tile per second, window compositions and dispatcher ticks per second, process CPU time
// per shown tile-frame (rasteriser threads included), busy cores, and how often a timer on the GUI
// thread fired more than half a period late. Run it under Xvfb (scripts/with-display.sh); --help
// says how to make runs comparable.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QOpenGLWindow>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWidget>
#include <qqml.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <orkabasekits/log4z.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

#include "renderermanager.h"
#include "txvideoframedispatcher.h"
#include "txvideostatistics.h"
#include "videorenderitem.h"
#include "walldisplay.h"
#include "walllayout.h"

namespace {

// The defaults quoted in this text are typed by hand; the values that take effect are the
// initialisers of BenchOptions and the checks in parse(), so a change there has to be repeated
// here.
const char kHelp[] =
    "usage: wall_bench [options]\n"
    "\n"
    "Shows K streams of pre-generated 640x360 YUV420P frames at 30 fps in a 1280x720 window, six\n"
    "ways (widgets, qml, native, naive, floor, blank), and reports per mode: tile fps (mean, min), frames\n"
    "delivered per tile and second, window compositions and dispatcher ticks per second, CPU ms per\n"
    "shown tile-frame, busy cores, GUI timer ticks late by more than half a period (and the worst),\n"
    "and the ratios widgets/naive, qml/floor, native/floor of CPU per shown tile-frame. blank is\n"
    "the naive grid drawing nothing: Qt's composition of the widgets alone, the least any grid of\n"
    "QOpenGLWidgets pays; blank/naive says how much of the naive grid's CPU that is.\n"
    "\n"
    "  --tiles LIST     tile counts, comma separated (default 1,4,9,16,36,49)\n"
    "  --modes LIST     modes, comma separated (default widgets,qml,native,naive,floor,blank)\n"
    "  --seconds S      measured seconds per run (default 4)\n"
    "  --warmup S       seconds shown before measuring (default 1.5)\n"
    "  --rounds N       rounds; modes are interleaved within each round, medians reported (default 1)\n"
    "  --cpus LIST      pin the process to these cores (e.g. 0-5 or 0,2,4) before any thread starts\n"
    "  --fill N         fill mode of the tiles: 0 stretch, 1 fit, 2 crop (default 1, the wall's)\n"
    "  --video WxH      frame size (default 640x360); --window WxH window size (default 1280x720)\n"
    "  --fps N          frames per second of every stream (default 30)\n"
    "  --trace          list the GUI thread's events that took over 8 ms, by receiver and type\n"
    "\n"
    "Comparable runs: pin the process (--cpus, or taskset -c) and give llvmpipe as many threads as\n"
    "pinned cores (LP_NUM_THREADS; --cpus sets it to the number of cores unless it is set), the same\n"
    "for every mode compared; use several rounds and compare ratios from one run rather than times\n"
    "from different runs. Example:\n"
    "  scripts/with-display.sh build/bench/wall_bench --cpus 0-6 --tiles 16,36,49 --rounds 3\n";

// A new mode needs an entry in kAllModes, a name in modeName(), a display in makeDisplay() and a
// way to count its shown frames in shownNow() inside runOnce(); without the last it would count 0
// and be reported as broken.
enum class Mode { Widgets, Qml, Native, Naive, Floor, Blank };
// Serves as the default run order and as the list of names that --modes accepts.
const Mode kAllModes[] = {Mode::Widgets, Mode::Qml, Mode::Native, Mode::Naive, Mode::Floor, Mode::Blank};

// The same strings label the result rows and are compared with the names given to --modes, so
// renaming one changes the command line too.
const char* modeName(Mode m) {
  switch (m) {
    case Mode::Widgets: return "widgets";
    case Mode::Qml: return "qml";
    case Mode::Native: return "native";
    case Mode::Naive: return "naive";
    case Mode::Floor: return "floor";
    case Mode::Blank: return "blank";
  }
  return "?";
}

struct BenchOptions {
  std::vector<int> tiles{1, 4, 9, 16, 36, 49};
  std::vector<Mode> modes{std::begin(kAllModes), std::end(kAllModes)};
  double seconds = 4;
  double warmup = 1.5;
  int rounds = 1;
  // Empty means the process keeps the affinity it was started with; pin() then does nothing.
  std::vector<int> cpus;
  int fill = 1;
  QSize video{640, 360};
  QSize window{1280, 720};
  int fps = 30;
  bool trace = false;
};

// The clock sums the CPU time of all threads of the process, so a difference can exceed the wall
// time: two threads busy for one second give 2.0.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- The two reference displays ------------------------------------------------------------------

// The YUV420P program and quad shared by the naive grid and the floor. GL thread only.
class YuvDrawer {
 public:
  // Needs a current context, since the functions, the GLSL version and the program all come from
  // it. The vertex shader flips the picture: pos.y = 1 (top of the viewport) gives tc.y = 0, the
  // first row uploaded. The fragment shader expands limited-range luma: byte 16 is 0.0627 and
  // comes out near 0, byte 235 is 0.9216 and comes out near 1.
  bool init() {
    f_ = QOpenGLContext::currentContext()->functions();
    const bool es = QOpenGLContext::currentContext()->isOpenGLES();
    const QByteArray head = es ? "#version 100\nprecision mediump float;\n" : "#version 120\n";
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, head +
        "attribute vec2 pos;\nvarying vec2 tc;\n"
        "void main() { tc = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5); gl_Position = vec4(pos, 0.0, 1.0); }\n");
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, head +
        "uniform sampler2D ty, tu, tv;\nvarying vec2 tc;\n"
        "void main() {\n"
        "  float y = 1.1643 * (texture2D(ty, tc).r - 0.0625);\n"
        "  float u = texture2D(tu, tc).r - 0.5, v = texture2D(tv, tc).r - 0.5;\n"
        "  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);\n"
        "}\n");
    // Has to come before link(), which fixes the attribute locations; draw() feeds the quad to
    // location 0 without asking for it.
    program_->bindAttributeLocation("pos", 0);
    if (!program_->link()) return false;
    program_->bind();
    // Sampler uniforms can be set only while the program is bound. Units 0, 1 and 2 match the
    // plane index that draw() uses for its texture units.
    program_->setUniformValue("ty", 0);
    program_->setUniformValue("tu", 1);
    program_->setUniformValue("tv", 2);
    program_->release();
    return true;
  }

  struct Planes {
    GLuint tex[3] = {0, 0, 0};
    int width = 0, height = 0;
  };

  // `reallocate`: a new texture image per frame (glTexImage2D), else storage made once and filled
  // with glTexSubImage2D.
  void upload(Planes& p, const TxVideoImageBuffer& frame, bool reallocate) {
    const TxVideoSize s = frame.size();
    // Worked out before the textures are generated, because afterwards tex[0] is no longer zero
    // and a first frame would look like a repeat. A change of frame size also counts as fresh,
    // since glTexSubImage2D cannot resize storage.
    const bool fresh = !p.tex[0] || p.width != s.width || p.height != s.height;
    if (!p.tex[0]) f_->glGenTextures(3, p.tex);
    // GL assumes rows padded to 4 bytes by default. A 642 pixel wide frame has chroma rows of 321
    // bytes, which GL would step through 324 at a time, skewing the picture.
    f_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      // Plane 0 is luma at full size, planes 1 and 2 are chroma at half size both ways: 640x360
      // gives 320x180.
      const int w = i ? s.width / 2 : s.width, h = i ? s.height / 2 : s.height;
      f_->glBindTexture(GL_TEXTURE_2D, p.tex[i]);
      if (fresh) {
        f_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      }
      // Pattern buffers have tight rows, as the texture needs.
      if (reallocate || fresh) {
        f_->glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                         frame.planeData(i));
      } else {
        f_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, frame.planeData(i));
      }
    }
    // Puts back GL's default, so that other code sharing the context, Qt's own included, does not
    // inherit the tight setting.
    f_->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    p.width = s.width;
    p.height = s.height;
  }

  // Draws the planes over the current viewport.
  void draw(const Planes& p) {
    static const GLfloat quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    program_->bind();
    // Counts down so that unit 0 is the active one at the end; upload() binds its textures without
    // choosing a unit and would otherwise disturb whichever was left active.
    for (int i = 2; i >= 0; --i) {
      f_->glActiveTexture(GLenum(GL_TEXTURE0 + i));
      f_->glBindTexture(GL_TEXTURE_2D, p.tex[i]);
    }
    f_->glEnableVertexAttribArray(0);
    // The quad is read straight from client memory, which works only while no buffer is bound to
    // GL_ARRAY_BUFFER.
    f_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    f_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    f_->glDisableVertexAttribArray(0);
    program_->release();
  }

  // Needs the owning context current if the planes were ever uploaded. With no textures it does
  // not touch f_, so it also works for a tile whose init() never ran. Clearing the struct makes a
  // later upload() start with new textures.
  void release(Planes& p) {
    if (p.tex[0]) f_->glDeleteTextures(3, p.tex);
    p = Planes();
  }
  // Lets the owner destroy the program while its context is still current, instead of leaving it
  // to the member's destructor, which runs after doneCurrent().
  void reset() { program_.reset(); }

 private:
  QOpenGLFunctions* f_ = nullptr;
  std::unique_ptr<QOpenGLShaderProgram> program_;
};

// Hands each tick's batch to the GUI thread, keeping the engine buffers (no item manager here).
class GuiRouter : public TxAbstractVideoFrameProcesser {
 public:
  explicit GuiRouter(std::function<void(const TxVideoFrameBatch&)> deliver) : deliver_(std::move(deliver)) {}
  void processVideoFrames(TxVideoFrameBatch frames) override {
    if (frames.empty()) return;
    // The shared pointer lets the queued call hold the batch without copying the map, and keeps
    // the packets and their buffers alive until the GUI thread has taken what it needs.
    auto batch = std::make_shared<TxVideoFrameBatch>(std::move(frames));
    // Returns without waiting for the delivery, so the calling thread is not held up by painting.
    // The call runs once the event loop of relay_'s thread gets to it; batches can therefore queue
    // up while that thread is busy.
    QMetaObject::invokeMethod(&relay_, [this, batch] { deliver_(*batch); }, Qt::QueuedConnection);
  }

 private:
  std::function<void(const TxVideoFrameBatch&)> deliver_;
  QObject relay_;  // lives on the GUI thread; queued calls die with it
};

// The counts grow for the whole life of a display, and runOnce() takes differences. A uid has no
// entry in shown until its first frame, so readers must check before using at().
struct TileCounts {
  std::vector<long long> uids;
  std::map<long long, uint64_t> shown;  // GUI thread
};

class NaiveTile : public QOpenGLWidget {
 public:
  // counts is borrowed from the display and written on every new frame painted, so it must outlive
  // the tile.
  NaiveTile(QWidget* parent, long long uid, TileCounts* counts, bool draws)
      : QOpenGLWidget(parent), uid_(uid), counts_(counts), draws_(draws) {
    // A blank tile keeps its framebuffer: no clear, so its context has no work to flush.
    if (!draws_) setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  }
  // Textures and program belong to this widget's context, so it is made current first; by the time
  // the members are destroyed it no longer is.
  ~NaiveTile() override {
    makeCurrent();
    drawer_.release(planes_);
    drawer_.reset();
    doneCurrent();
  }
  // Keeps just the newest frame. Two frames arriving before one paint replace each other and count
  // as one shown, which is how the shown rate can fall below the delivered rate.
  void setFrame(std::shared_ptr<TxVideoImageBuffer> frame) {
    frame_ = std::move(frame);
    fresh_ = true;
    update();
  }

 protected:
  void initializeGL() override { drawer_.init(); }
  // Qt may repaint without a new frame; fresh_ keeps such a paint from uploading or counting
  // again. A blank tile goes through the same steps and counts its frames, so its cost per shown
  // frame can be compared with the naive grid's.
  void paintGL() override {
    if (!frame_) return;
    if (fresh_) {
      if (draws_) drawer_.upload(planes_, *frame_, /*reallocate=*/true);
      fresh_ = false;
      ++counts_->shown[uid_];
    }
    if (draws_) drawer_.draw(planes_);
  }

 private:
  const long long uid_;
  TileCounts* counts_;
  YuvDrawer drawer_;
  YuvDrawer::Planes planes_;
  std::shared_ptr<TxVideoImageBuffer> frame_;
  bool fresh_ = false;
  const bool draws_;
};

class NaiveDisplay : public WallDisplay {
 public:
  explicit NaiveDisplay(bool draws) : draws_(draws) {}
  // The tiles hold a pointer to counts_, which is destroyed before window_, their parent; deleting
  // them here keeps them from outliving it.
  ~NaiveDisplay() override { shutdown(); }
  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size, QString*) override {
    window_ = std::make_unique<QWidget>();
    QPalette pal = window_->palette();
    pal.setColor(QPalette::Window, Qt::black);
    window_->setPalette(pal);
    window_->setAutoFillBackground(true);
    window_->resize(size);
    // The router is made on the GUI thread, so its relay object lives there and deliver() runs
    // there, where the tiles may be touched.
    router_ = std::make_shared<GuiRouter>([this](const TxVideoFrameBatch& b) { deliver(b); });
    dispatcher->setProcesser(router_);
    return true;
  }
  QObject* window() override { return window_.get(); }
  QSize areaSize() const override { return window_->size(); }
  void show() override { window_->show(); }
  // To be called once per display and before show(). It appends tiles but replaces the uid list,
  // and deliver() uses one index for both; child widgets made before the window is shown appear
  // together with it.
  void setTiles(const std::vector<long long>& uids) override {
    for (long long uid : uids) tiles_.push_back(new NaiveTile(window_.get(), uid, &counts_, draws_));
    counts_.uids = uids;
  }
  void setGeometries(const std::vector<QRect>& rects) override {
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) tiles_[i]->setGeometry(rects[i]);
  }
  // The reference tiles draw over their whole rectangle, so --fill has no effect on them and the
  // frame is stretched if the shapes differ.
  void setFillMode(int) override {}
  void setOverlay(const std::vector<OverlayLine>&, bool) override {}
  QImage grab() override { return window_->grab().toImage(); }
  // Deleting a tile also takes it out of the window's children, so the window does not delete it
  // again. With the list emptied, the second call, made by the destructor after runOnce() has
  // already shut the display down, has nothing left to do.
  void shutdown() override {
    router_.reset();
    for (auto* t : tiles_) delete t;
    tiles_.clear();
  }
  // Stays at its initial state: the real numbers of this display are in tileCounts(), which
  // shownNow() reads after casting to the concrete type.
  const FrameCounts& counts() const override { return unused_; }
  const TileCounts& tileCounts() const { return counts_; }

 private:
  // A tile whose uid is missing from the batch, or whose packet has no buffer, keeps its previous
  // frame and is not asked to repaint.
  void deliver(const TxVideoFrameBatch& batch) {
    for (size_t i = 0; i < tiles_.size(); ++i) {
      auto it = batch.find(counts_.uids[i]);
      if (it != batch.end() && it->second && it->second->buffer) tiles_[i]->setFrame(it->second->buffer);
    }
  }
  std::unique_ptr<QWidget> window_;
  const bool draws_;
  std::vector<NaiveTile*> tiles_;
  std::shared_ptr<GuiRouter> router_;
  TileCounts counts_;
  FrameCounts unused_;
};

class FloorWindow : public QOpenGLWindow {
 public:
  explicit FloorWindow(TileCounts* counts) : counts_(counts) {}
  // The planes of all tiles live in this window's one context, which must be current while they
  // and the program are freed.
  ~FloorWindow() override {
    makeCurrent();
    for (auto& t : tiles_) drawer_.release(t.planes);
    drawer_.reset();
    doneCurrent();
  }
  void setTiles(const std::vector<long long>& uids) {
    tiles_.resize(uids.size());
    for (size_t i = 0; i < uids.size(); ++i) tiles_[i].uid = uids[i];
  }
  void setGeometries(const std::vector<QRect>& rects) {
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) tiles_[i].rect = rects[i];
  }
  // Stores the frames first and asks for one repaint at the end, so a batch for 49 tiles leads to
  // one paint and one swap, not 49. A batch with nothing for these tiles causes no paint.
  void deliver(const TxVideoFrameBatch& batch) {
    bool any = false;
    for (auto& t : tiles_) {
      auto it = batch.find(t.uid);
      if (it == batch.end() || !it->second || !it->second->buffer) continue;
      t.frame = it->second->buffer;
      t.fresh = true;
      any = true;
    }
    if (any) update();
  }

 protected:
  void initializeGL() override { drawer_.init(); }
  // Redraws all tiles that have a frame, because the clear wipes the whole window, but uploads
  // just the fresh ones. Tiles still waiting for a first frame stay black.
  void paintGL() override {
    QOpenGLFunctions* f = context()->functions();
    const qreal dpr = devicePixelRatio();
    f->glViewport(0, 0, int(width() * dpr), int(height() * dpr));
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    for (auto& t : tiles_) {
      if (!t.frame) continue;
      if (t.fresh) {
        drawer_.upload(t.planes, *t.frame, /*reallocate=*/false);
        t.fresh = false;
        ++counts_->shown[t.uid];
      }
      const QRect r = t.rect;
      // Tile rectangles count y from the top in logical pixels, GL from the bottom in device
      // pixels. In a window 720 high, a tile at y = 0 with height 180 gets viewport y = 720 - 0 -
      // 180 = 540 at a pixel ratio of 1, and 1080 at 2.
      f->glViewport(int(r.x() * dpr), int((height() - r.y() - r.height()) * dpr), int(r.width() * dpr),
                    int(r.height() * dpr));
      drawer_.draw(t.planes);
    }
  }

 private:
  struct Tile {
    long long uid = 0;
    QRect rect;
    YuvDrawer::Planes planes;
    std::shared_ptr<TxVideoImageBuffer> frame;
    bool fresh = false;
  };
  TileCounts* counts_;
  YuvDrawer drawer_;
  std::vector<Tile> tiles_;
};

class FloorDisplay : public WallDisplay {
 public:
  ~FloorDisplay() override { shutdown(); }
  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size, QString*) override {
    window_ = std::make_unique<FloorWindow>(&counts_);
    window_->resize(size);
    router_ = std::make_shared<GuiRouter>([this](const TxVideoFrameBatch& b) { window_->deliver(b); });
    dispatcher->setProcesser(router_);
    return true;
  }
  QObject* window() override { return window_.get(); }
  QSize areaSize() const override { return window_->size(); }
  void show() override { window_->show(); }
  void setTiles(const std::vector<long long>& uids) override {
    counts_.uids = uids;
    window_->setTiles(uids);
  }
  void setGeometries(const std::vector<QRect>& rects) override { window_->setGeometries(rects); }
  void setFillMode(int) override {}
  void setOverlay(const std::vector<OverlayLine>&, bool) override {}
  QImage grab() override { return window_->grabFramebuffer(); }
  // The window itself stays until the display is destroyed; its GL resources are freed in its own
  // destructor.
  void shutdown() override { router_.reset(); }
  const FrameCounts& counts() const override { return unused_; }
  const TileCounts& tileCounts() const { return counts_; }

 private:
  // Declared before window_, which points to it: members are destroyed in reverse order, so the
  // window goes first.
  TileCounts counts_;
  FrameCounts unused_;
  std::unique_ptr<FloorWindow> window_;
  std::shared_ptr<GuiRouter> router_;
};

// ---- Feeding ----------------------------------------------------------------------------------------

// Feeds every uid one frame per period from a ring of pre-generated frames, on its own thread.
class Pacer {
 public:
  // The dispatcher and the frame ring are borrowed and must outlive the pacer. The thread starts
  // in the constructor's body, when all members it reads are already initialised. fps must be at
  // least 1, as parse() ensures, because run() divides by it.
  Pacer(TxVideoFrameDispatcher* dispatcher, std::vector<long long> uids,
        const std::vector<std::shared_ptr<TxVideoImageBuffer>>* frames, int fps)
      : dispatcher_(dispatcher), uids_(std::move(uids)), frames_(frames), fps_(fps),
        context_(std::make_shared<PmrVideoFrameContext>()) {
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ under the lock closes the gap between the thread testing it and going to sleep;
  // otherwise the wake-up could be missed and the join would last until the next period. A feeding
  // round already begun is finished first.
  ~Pacer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    // Whole nanoseconds: 30 fps gives 33333333.
    const auto period = std::chrono::nanoseconds(1000000000LL / fps_);
    auto next = clock::now();
    uint64_t n = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // The lock covers only stop_, so it is let go while feeding and the destructor can set the
      // flag in the middle of a round.
      lock.unlock();
      for (size_t i = 0; i < uids_.size(); ++i) {
        // Neighbouring streams are one frame apart: with 8 frames, at n = 0 stream 1 gets frame 1
        // and stream 9 gets frame 1 again. From one round to the next a stream moves to another
        // buffer object, so it does not offer the same one twice running.
        const auto& frame = (*frames_)[(n + i) % frames_->size()];
        dispatcher_->feedVideoFrame(frame, context_, uids_[i], false);
      }
      ++n;
      // The deadline advances from the previous deadline and not from the current time, so feeding
      // time does not lower the rate. After a round that overran, the wait returns at once and the
      // pacer catches up.
      next += period;
      lock.lock();
      wake_.wait_until(lock, next, [this] { return stop_; });
    }
  }

  TxVideoFrameDispatcher* dispatcher_;
  const std::vector<long long> uids_;
  const std::vector<std::shared_ptr<TxVideoImageBuffer>>* frames_;
  const int fps_;
  std::shared_ptr<PmrVideoFrameContext> context_;
  std::mutex mutex_;  // guards: stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A timer on the GUI thread at the stream rate: how late it fires shows how long the GUI thread is
// held at a time.
class LatenessProbe {
 public:
  explicit LatenessProbe(int fps) : periodMs_(1000.0 / fps) {
    timer_.setTimerType(Qt::PreciseTimer);
    // The interval is whole milliseconds while the lateness limit uses the exact period: at 30 fps
    // the timer runs every 33 ms and a tick is late beyond 16.67 ms.
    timer_.setInterval(int(std::lround(periodMs_)));
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  // Clears the counts and starts the clock together with the timer, so the first tick is expected
  // one interval from now.
  void start() {
    ticks_ = late_ = 0;
    worstMs_ = 0;
    clock_.start();
    expectedMs_ = double(timer_.interval());
    timer_.start();
  }
  void stop() { timer_.stop(); }
  int ticks() const { return ticks_; }
  int late() const { return late_; }
  double worstMs() const { return worstMs_; }

 private:
  void tick() {
    const double now = double(clock_.nsecsElapsed()) * 1e-6;
    // With a 33 ms interval, a first tick at 55 ms is 22 ms late and counts; the next is still
    // expected at 66. If that one comes at 113, it is 47 ms late, more than an interval, so the
    // schedule restarts and the next is expected at 146. A long hold is thus counted once and not
    // carried into later ticks.
    const double lateBy = now - expectedMs_;
    ++ticks_;
    if (lateBy > periodMs_ / 2) ++late_;
    worstMs_ = std::max(worstMs_, lateBy);
    // Qt keeps a precise timer on its schedule unless it fell a whole interval behind.
    expectedMs_ = lateBy > timer_.interval() ? now + timer_.interval() : expectedMs_ + timer_.interval();
  }
  const double periodMs_;
  QTimer timer_;
  QElapsedTimer clock_;
  double expectedMs_ = 0;
  int ticks_ = 0, late_ = 0;
  double worstMs_ = 0;
};

// ---- Tracing the GUI thread ----------------------------------------------------------------------

// With --trace: every event the GUI thread handles at top level, timed; the long ones (over 8 ms)
// are summed up by receiver class and event type per run, to find what holds the thread.
class TracingApp : public QApplication {
 public:
  using QApplication::QApplication;
  // Handlers can send further events from inside, which re-enters this method. Depth 0 is an event
  // from the loop, depth 1 one sent while handling it; anything deeper passes through untimed, as
  // does everything when tracing is off.
  bool notify(QObject* receiver, QEvent* event) override {
    if (!tracing_ || depth_ > 1) return QApplication::notify(receiver, event);
    const int depth = depth_++;
    QElapsedTimer t;
    t.start();
    // Class name and type are read before the event is handled, because the handler may delete the
    // receiver.
    const char* cls = receiver->metaObject()->className();
    const int type = int(event->type());
    const bool r = QApplication::notify(receiver, event);
    const double ms = double(t.nsecsElapsed()) * 1e-6;
    --depth_;
    // Top-level events over 8 ms; inside them, the events they sent (paints of the GL widgets).
    if (ms > (depth ? 0.5 : 8)) {
      // Nested entries are recorded from 0.5 ms, even when the event around them stays under 8 ms.
      // Their time is also part of that outer event's time, so the two kinds of row must not be
      // added up.
      Entry& e = long_[std::string(depth ? "  inside: " : "") + cls + " / event " + std::to_string(type)];
      ++e.count;
      e.totalMs += ms;
      e.maxMs = std::max(e.maxMs, ms);
    }
    return r;
  }
  void setTracing(bool on) { tracing_ = on; }
  void clear() { long_.clear(); }
  // Called after each run, so a listing covers one mode, one K and one round.
  void dumpAndReset(const char* mode, int k) {
    if (!tracing_) return;
    for (const auto& kv : long_) {
      std::printf("  trace %s K=%d: %-55s %4d x, total %7.1f ms, max %5.1f ms\n", mode, k, kv.first.c_str(),
                  kv.second.count, kv.second.totalMs, kv.second.maxMs);
    }
    long_.clear();
  }

 private:
  struct Entry {
    int count = 0;
    double totalMs = 0, maxMs = 0;
  };
  bool tracing_ = false;
  int depth_ = 0;
  std::map<std::string, Entry> long_;
};

// ---- One run ----------------------------------------------------------------------------------------

struct RunResult {
  // The rates are per second, the first three of them per tile. CPU time is in milliseconds per
  // shown tile-frame.
  double fpsMean = 0, fpsMin = 0, delivered = 0, compositions = 0, ticks = 0, cpuMsPerShown = 0, busyCores = 0;
  // Counts over the measured time, kept as double like the other fields so that medianOf() can
  // reach them all through one type of member pointer.
  double lateTicks = 0, timerTicks = 0, worstLateMs = 0;
};

// Walks the item tree depth first. The order does not affect the results, as runOnce() takes the
// sum and the minimum over all items, but the same list must serve both readings.
void collectItems(QQuickItem* item, std::vector<VideoRenderItem*>* out) {
  if (auto* v = qobject_cast<VideoRenderItem*>(item)) out->push_back(v);
  for (QQuickItem* child : item->childItems()) collectItems(child, out);
}

// Queued deliveries, paints and the lateness timer all need the GUI thread's event loop, so
// waiting is done by running one. It can return late when a handler holds the thread, which is why
// runOnce() measures the elapsed time itself.
void runEvents(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

// A null result tells runOnce() that the mode cannot run. Naive and blank share one class, which
// shownNow() relies on when it casts.
std::unique_ptr<WallDisplay> makeDisplay(Mode m) {
  switch (m) {
    case Mode::Widgets: return makeWidgetsDisplay();
    case Mode::Qml: return makeQmlDisplay();
    case Mode::Native: return makeNativeDisplay();
    case Mode::Naive: return std::make_unique<NaiveDisplay>(true);
    case Mode::Blank: return std::make_unique<NaiveDisplay>(false);
    case Mode::Floor: return std::make_unique<FloorDisplay>();
  }
  return nullptr;
}

// Builds the display, feeds it through the warm-up, reads the running totals before and after the
// measured time, takes everything down and turns the differences into rates. Returns false, with
// *r untouched, if the display cannot be made.
bool runOnce(Mode mode, int k, const BenchOptions& o, const std::vector<std::shared_ptr<TxVideoImageBuffer>>& frames,
             RunResult* r) {
  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  std::unique_ptr<WallDisplay> display = makeDisplay(mode);
  QString error;
  if (!display || !display->create(dispatcher, o.window, &error)) {
    std::fprintf(stderr, "wall_bench: mode %s cannot run: %s\n", modeName(mode),
                 display ? qPrintable(error) : "not built");
    return false;
  }
  std::vector<long long> uids;
  for (int i = 0; i < k; ++i) uids.push_back(5001 + i);
  display->setTiles(uids);
  display->setGeometries(layoutWall(o.window, k, -1));
  display->setFillMode(o.fill);
  display->setOverlay({}, false);
  display->show();

  // Compositions of the window: swaps of the Qt Quick or OpenGL window, or of the widget window
  // (every QOpenGLWidget of it is composed at once; the first one's swaps count them).
  std::atomic<uint64_t> compositions{0};
  QObject* w = display->window();
  if (auto* qw = qobject_cast<QQuickWindow*>(w)) {
    // Qt Quick may swap on its render thread. The direct connection counts there, without waiting
    // for a busy GUI thread, and that is why the counter is atomic.
    QObject::connect(qw, &QQuickWindow::frameSwapped, qw, [&compositions] { ++compositions; }, Qt::DirectConnection);
  } else if (auto* gw = qobject_cast<QOpenGLWindow*>(w)) {
    QObject::connect(gw, &QOpenGLWindow::frameSwapped, gw, [&compositions] { ++compositions; }, Qt::DirectConnection);
  } else if (auto* first = w->findChild<QOpenGLWidget*>()) {
    QObject::connect(first, &QOpenGLWidget::frameSwapped, first, [&compositions] { ++compositions; });
  }

  dispatcher->start();
  auto pacer = std::make_unique<Pacer>(dispatcher.get(), uids, &frames, o.fps);
  runEvents(o.warmup);

  std::vector<VideoRenderItem*> items;
  if (mode == Mode::Native) {
    if (auto* qw = qobject_cast<QQuickWindow*>(w)) collectItems(qw->contentItem(), &items);
  }
  // Returns the running total for tile i, read from wherever the mode keeps it: the per-uid
  // statistics, the native item's node updates, or the reference display's own counts. A tile that
  // has shown nothing yet gives 0.
  auto shownNow = [&](size_t i) -> uint64_t {
    switch (mode) {
      case Mode::Widgets:
      case Mode::Qml: return TxVideoStatistics::forUid(uids[i]).drawn;
      case Mode::Native: return i < items.size() ? uint64_t(items[i]->updatePaintNodeCount()) : 0;
      case Mode::Naive:
      case Mode::Blank: return static_cast<NaiveDisplay*>(display.get())->tileCounts().shown.count(uids[i])
                                   ? static_cast<NaiveDisplay*>(display.get())->tileCounts().shown.at(uids[i]) : 0;
      case Mode::Floor: return static_cast<FloorDisplay*>(display.get())->tileCounts().shown.count(uids[i])
                                   ? static_cast<FloorDisplay*>(display.get())->tileCounts().shown.at(uids[i]) : 0;
    }
    return 0;
  };
  // Starting values, so that frames shown or dispatched during the warm-up drop out of the
  // differences.
  std::vector<uint64_t> shown0(uids.size()), delivered0(uids.size());
  for (size_t i = 0; i < uids.size(); ++i) {
    shown0[i] = shownNow(i);
    delivered0[i] = dispatcher->uidStatistics(uids[i]).dispatched;
  }
  const uint64_t compositions0 = compositions.load();
  const uint64_t ticks0 = dispatcher->tickCount();
  LatenessProbe probe(o.fps);
  QElapsedTimer wall;
  const double cpu0 = processCpuSeconds();
  static_cast<TracingApp*>(qApp)->clear();  // what the warm-up did is not measured
  wall.start();
  probe.start();
  runEvents(o.seconds);
  probe.stop();
  // Uses the measured time, not o.seconds, so an event loop that ended late does not raise the
  // rates.
  const double seconds = double(wall.nsecsElapsed()) * 1e-9;
  const double cpu = processCpuSeconds() - cpu0;
  const uint64_t compositionsN = compositions.load() - compositions0;
  const uint64_t ticksN = dispatcher->tickCount() - ticks0;
  // The minimum starts above any real rate so that the first tile replaces it; parse() guarantees
  // at least one tile.
  double shownAll = 0, fpsMin = 1e9, deliveredAll = 0;
  for (size_t i = 0; i < uids.size(); ++i) {
    const double s = double(shownNow(i) - shown0[i]);
    shownAll += s;
    fpsMin = std::min(fpsMin, s / seconds);
    deliveredAll += double(dispatcher->uidStatistics(uids[i]).dispatched - delivered0[i]);
  }
  // Taken down from source to screen: the pacer uses the dispatcher and must be joined before it
  // stops, and the dispatcher stops before the display it delivers to is shut down.
  pacer.reset();
  dispatcher->stop();
  display->shutdown();
  // Destroyed here and not at the end of the function: the swap connections refer to compositions,
  // which is declared later and would otherwise be gone first.
  display.reset();
  // Outside an event loop, objects given to deleteLater() would wait for the next loop to start,
  // which is the next run's warm-up. Sending the deletions now keeps one mode's leftovers out of
  // the next.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  dispatcher.reset();

  // With 4 tiles, 4 seconds and 480 frames shown in all, 480 / 4 / 4 = 30 fps per tile.
  r->fpsMean = shownAll / seconds / k;
  r->fpsMin = fpsMin;
  r->delivered = deliveredAll / seconds / k;
  r->compositions = double(compositionsN) / seconds;
  r->ticks = double(ticksN) / seconds;
  // The same 480 frames at 2.4 s of CPU time cost 5 ms each, and busyCores is 2.4 / 4 = 0.6. With
  // nothing shown the cost is set to 0, which the ratios in main() treat as no result when it is
  // the divisor.
  r->cpuMsPerShown = shownAll > 0 ? cpu * 1000.0 / shownAll : 0;
  r->busyCores = cpu / seconds;
  r->lateTicks = probe.late();
  r->timerTicks = probe.ticks();
  r->worstLateMs = probe.worstMs();
  return true;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: {4, 1} gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Takes the median of each field on its own, so one printed row can combine values from different
// rounds.
RunResult medianOf(const std::vector<RunResult>& runs) {
  RunResult m;
  auto pick = [&](double RunResult::*field) {
    std::vector<double> v;
    for (const RunResult& r : runs) v.push_back(r.*field);
    m.*field = median(v);
  };
  // A field added to RunResult must be listed here too, or the table prints its initial 0.
  for (auto f : {&RunResult::fpsMean, &RunResult::fpsMin, &RunResult::delivered, &RunResult::compositions,
                 &RunResult::ticks, &RunResult::cpuMsPerShown, &RunResult::busyCores, &RunResult::lateTicks,
                 &RunResult::timerTicks, &RunResult::worstLateMs}) {
    pick(f);
  }
  return m;
}

// ---- Command line -------------------------------------------------------------------------------

bool parseIntList(const QString& text, std::vector<int>* out) {
  out->clear();
  for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
    // "0-2,4" gives 0, 1, 2, 4. A negative number such as "-1" splits into an empty part and "1",
    // and the empty part fails to convert, so it is refused.
    const QStringList range = part.split('-');
    bool ok1 = false, ok2 = true;
    const int a = range[0].toInt(&ok1);
    const int b = range.size() == 2 ? range[1].toInt(&ok2) : a;
    if (!ok1 || !ok2 || range.size() > 2 || b < a || a < 0) return false;
    for (int i = a; i <= b; ++i) out->push_back(i);
  }
  // Text with nothing between its commas passes the loop without a value and is refused here.
  return !out->empty();
}

bool parseSize(const QString& text, QSize* out) {
  const QStringList p = text.split('x');
  bool a = false, b = false;
  if (p.size() != 2) return false;
  *out = QSize(p[0].toInt(&a), p[1].toInt(&b));
  return a && b && out->width() > 0 && out->height() > 0;
}

// 0 to run, 1 after --help, 2 on a bad command line.
int parse(int argc, char** argv, BenchOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 1;
    }
    // The options without a value are handled before the check below, which would otherwise refuse
    // them as the last argument.
    if (a == "--trace") {
      o->trace = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "wall_bench: %s needs a value (see --help)\n", argv[i]);
      return 2;
    }
    // Steps past the value, so from here on argv[i] is the value and argv[i - 1] the option, as
    // the error messages use them.
    const QString v = QString::fromLocal8Bit(argv[++i]);
    bool ok = true;
    if (a == "--tiles") {
      // The order matters: min_element is dereferenced only once parseIntList() has reported a
      // list that is not empty.
      ok = parseIntList(v, &o->tiles) && *std::min_element(o->tiles.begin(), o->tiles.end()) >= 1;
    } else if (a == "--modes") {
      // Drops the default modes first, so the list given replaces them and also sets the order in
      // which they run.
      o->modes.clear();
      for (const QString& name : v.split(',', Qt::SkipEmptyParts)) {
        bool known = false;
        for (Mode m : kAllModes) {
          if (name == modeName(m)) {
            o->modes.push_back(m);
            known = true;
          }
        }
        ok = ok && known;
      }
      ok = ok && !o->modes.empty();
    } else if (a == "--seconds") {
      o->seconds = v.toDouble(&ok);
      ok = ok && o->seconds > 0;
    } else if (a == "--warmup") {
      o->warmup = v.toDouble(&ok);
      ok = ok && o->warmup >= 0;
    } else if (a == "--rounds") {
      o->rounds = v.toInt(&ok);
      ok = ok && o->rounds >= 1;
    } else if (a == "--cpus") {
      ok = parseIntList(v, &o->cpus);
    } else if (a == "--fill") {
      o->fill = v.toInt(&ok);
      ok = ok && o->fill >= 0 && o->fill <= 2;
    } else if (a == "--video") {
      ok = parseSize(v, &o->video);
    } else if (a == "--window") {
      ok = parseSize(v, &o->window);
    } else if (a == "--fps") {
      o->fps = v.toInt(&ok);
      // The lower bound also keeps the divisions by fps in Pacer and LatenessProbe away from zero.
      ok = ok && o->fps >= 1 && o->fps <= 120;
    } else {
      std::fprintf(stderr, "wall_bench: unknown option %s (see --help)\n", argv[i - 1]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "wall_bench: bad value for %s: %s\n", argv[i - 1], argv[i]);
      return 2;
    }
  }
  return 0;
}

// Before any thread exists, so llvmpipe's threads inherit the mask.
bool pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  // Process id 0 means the calling thread; threads it creates later inherit the mask.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("wall_bench: sched_setaffinity");
    return false;
  }
  // "--cpus 0-5" gives 6 threads. A value already in the environment is left alone, so the user
  // can still choose another number.
  if (!std::getenv("LP_NUM_THREADS")) setenv("LP_NUM_THREADS", std::to_string(cpus.size()).c_str(), 1);
  return true;
}

}  // namespace

// Exit status 0 means all runs worked or help was printed, 1 that at least one run failed or had a
// tile without a frame, 2 a bad command line or a failed pinning.
int main(int argc, char** argv) {
  BenchOptions o;
  const int parsed = parse(argc, argv, &o);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  if (!pin(o.cpus)) return 2;

  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN);
  RendererManager& renderers = RendererManager::Instance();
  // The application must be of this class: runOnce() casts qApp to it whether or not tracing is
  // on.
  TracingApp app(argc, argv);
  app.setTracing(o.trace);
  // The QML item's bind message goes through qDebug; keep the tables readable.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  // The native mode needs the native item, which the start-up registers only for the render types
  // that draw with it; this host draws every way, so it registers it itself.
  if (qmlTypeId("QmlOpenglItem", 1, 0, "QmlOpenglItem") < 0)
    qmlRegisterType<VideoRenderItem>("QmlOpenglItem", 1, 0, "QmlOpenglItem");
  // Keeps the renderer rate between 2 and 30 whatever the stream rate: --fps 60 gives 30, --fps 1
  // gives 2.
  renderers.SetFps(std::min(30, std::max(2, o.fps)));
  renderers.SetDelayUpdate(true);
  renderers.start();

  cpu_set_t set;
  CPU_ZERO(&set);
  // Reads the mask back from the system, so the header shows the real number of cores even when it
  // was set from outside, as with taskset.
  sched_getaffinity(0, sizeof set, &set);
  std::printf("wall_bench: %d cores allowed, LP_NUM_THREADS=%s, %dx%d window, %dx%d YUV420P at %d fps, "
              "fill %d, %.1f s per run after %.1f s, %d round(s)\n",
              CPU_COUNT(&set), std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)",
              o.window.width(), o.window.height(), o.video.width(), o.video.height(), o.fps, o.fill, o.seconds,
              o.warmup, o.rounds);

  std::vector<std::shared_ptr<TxVideoImageBuffer>> frames;
  // Made once and shared by all runs, so generating pictures is in no run's CPU time and all modes
  // show the same content.
  for (uint32_t i = 0; i < 8; ++i) {
    ostrel::TestPattern tp;
    tp.uid = 5000;
    tp.frameIndex = i;
    frames.push_back(ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV420P, o.video.width(), o.video.height(), tp));
  }

  int failures = 0;
  for (int k : o.tiles) {
    std::map<Mode, std::vector<RunResult>> runs;
    // The rounds are the outer loop, so slow changes of the machine, such as its temperature, fall
    // on all modes alike and not on whichever would have run last.
    for (int round = 0; round < o.rounds; ++round) {
      for (Mode m : o.modes) {
        RunResult r;
        // Clears the per-uid statistics, because the uids start at 5001 again in the next run.
        TxVideoStatistics::reset();
        if (!runOnce(m, k, o, frames, &r)) {
          ++failures;
        } else {
          // A tile that showed nothing measures nothing: the mode is broken, not slow.
          if (r.fpsMin <= 0) {
            std::fprintf(stderr, "wall_bench: mode %s, K = %d: a tile showed no frame\n", modeName(m), k);
            ++failures;
          }
          // A run with a tile that showed nothing still enters the medians; the message above and
          // the exit status are what mark it.
          runs[m].push_back(r);
        }
        app.dumpAndReset(modeName(m), k);
      }
    }
    std::printf("\nK = %d\n%-8s %8s %8s %9s %8s %7s %11s %6s %10s\n", k, "mode", "fps", "min fps", "delivered",
                "comp/s", "ticks/s", "cpu ms/tf", "cores", "late/ticks");
    std::map<Mode, RunResult> med;
    for (Mode m : o.modes) {
      // A mode whose runs all failed gets no row, and having no entry in med it also gets no
      // ratio.
      if (runs[m].empty()) continue;
      const RunResult r = medianOf(runs[m]);
      med[m] = r;
      std::printf("%-8s %8.1f %8.1f %9.1f %8.1f %7.1f %11.3f %6.2f %4.0f/%-4.0f worst %.1f ms\n", modeName(m),
                  r.fpsMean, r.fpsMin, r.delivered, r.compositions, r.ticks, r.cpuMsPerShown, r.busyCores,
                  r.lateTicks, r.timerTicks, r.worstLateMs);
    }
    // Prints nothing unless both modes have a result and the divisor is positive. Costs of 6 ms
    // and 4 ms per tile-frame print as 1.50.
    auto ratio = [&](Mode a, Mode b, const char* label) {
      if (!med.count(a) || !med.count(b) || med[b].cpuMsPerShown <= 0) return;
      std::printf("ratio %-14s %.2f\n", label, med[a].cpuMsPerShown / med[b].cpuMsPerShown);
    };
    ratio(Mode::Widgets, Mode::Naive, "widgets/naive");
    ratio(Mode::Qml, Mode::Floor, "qml/floor");
    ratio(Mode::Native, Mode::Floor, "native/floor");
    ratio(Mode::Blank, Mode::Naive, "blank/naive");
    // Makes the finished table appear before the next K starts, even when the output goes to a
    // pipe or a file.
    std::fflush(stdout);
  }
  renderers.stop();
  return failures ? 1 : 0;
}
