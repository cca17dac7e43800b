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
// thread fired more than half a period late; then, per frame, how late it reached the screen (feed
// to the end of the draw that first showed it, and to the window's swap after that draw), how
// evenly new frames followed each other on each tile, and the resident memory the mode holds.
// Run it under Xvfb (scripts/with-display.sh); --help says how to make runs comparable.

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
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

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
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

#include "ovktestseam.h"
#include "renderermanager.h"
#include "txvideoframedispatcher.h"
#include "txvideostatistics.h"
#include "videorenderitem.h"
#include "walldisplay.h"
#include "walllayout.h"

namespace {

// Printed by parse for --help. The defaults quoted in this text are plain words, so a change to
// BenchOptions or effectiveCap has to be repeated here by hand.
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
    "A second table per K follows each frame to the screen. Every fed frame carries its feed number\n"
    "as its engine timestamp; the library's targets say when they count a frame as drawn (a widget\n"
    "after the paint that drew it; a Quick item when its window takes the frame for its next\n"
    "picture, whose rendering then ends the draw), the naive grid and the floor when they drew it.\n"
    "  draw p50/p95/p99/max   ms from feedVideoFrame (naive, floor: the same feed) to the end of the\n"
    "                         first draw that showed the frame\n"
    "  swap p50/p95/p99/max   ms from the feed to the window's swap after that draw\n"
    "  once / more / never    of the frames delivered to a tile (dispatched for its uid): shown and\n"
    "                         replaced after one source period, kept on screen for longer than 1.5\n"
    "                         periods, never shown\n"
    "  sd ms                  standard deviation of the intervals between new frames on screen, per\n"
    "                         tile (mean over tiles)\n"
    "  step                   share of successive new frames on screen that are N feeds apart, N the\n"
    "                         stream rate over the cap (1 without --cap): evenly kept frames\n"
    "  median stages          ms from the feed to the target counting the frame, and from there\n"
    "                         to the end of the draw (0 where the count is made after the draw)\n"
    "  rss MB, /tile          resident memory the run held at the end of its measured seconds beyond\n"
    "                         what the process held before the window was made (the frame ring was\n"
    "                         made before: frames in flight share its memory), and that over K; at\n"
    "                         the end, what one more tile holds, from the smallest and largest K\n"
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
    "  --cap N          frame-rate cap of the repaint pacing (RendererManager::SetFps; default: the\n"
    "                   stream rate, at most 30)\n"
    "  --no-pacing      repaint Quick items at every request (RendererManager::SetDelayUpdate(false)),\n"
    "                   to see what the pacing adds to their latency\n"
    "  --plot FILE.png  draw CPU per shown tile-frame against K for each mode, and each mode's\n"
    "                   distribution of feed-to-swap latency at the largest K\n"
    "  --trace          list the GUI thread's events that took over 8 ms, by receiver and type\n"
    "\n"
    "Comparable runs: pin the process (--cpus, or taskset -c) and give llvmpipe as many threads as\n"
    "pinned cores (LP_NUM_THREADS; --cpus sets it to the number of cores unless it is set), the same\n"
    "for every mode compared; use several rounds and compare ratios from one run rather than times\n"
    "from different runs. Example:\n"
    "  scripts/with-display.sh build/bench/wall_bench --cpus 0-6 --tiles 16,36,49 --rounds 3\n";

// Also the key of the result maps, so those iterate in this order while the printed tables follow
// the order given to --modes. A new mode needs an entry in kAllModes, modeName, makeDisplay,
// shownNow and modeColor, and a decision in runOnce on whether its notes count as finished draws.
enum class Mode { Widgets, Qml, Native, Naive, Floor, Blank };
// Serves as the default of --modes and as the list that parse searches when it matches a name from
// the command line.
const Mode kAllModes[] = {Mode::Widgets, Mode::Qml, Mode::Native, Mode::Naive, Mode::Floor, Mode::Blank};

// The same strings label the output and form the vocabulary of --modes, because parse compares its
// argument with what this returns.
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
  // Empty leaves the process's affinity and LP_NUM_THREADS as they were found.
  std::vector<int> cpus;
  int fill = 1;
  QSize video{640, 360};
  QSize window{1280, 720};
  int fps = 30;
  int cap = 0;  // 0: min(30, fps)
  QString plot;
  // Handed to RendererManager::SetDelayUpdate in main; --no-pacing turns it off.
  bool pacing = true;
  bool trace = false;
};

// Feed, note, draw and swap stamps are subtracted from each other, so they must come from this one
// steady clock. The logs use 0 to mean that no stamp was taken.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Following frames to the screen -----------------------------------------------------------------

// When each frame was fed: [feed number][tile]. The pacer appends a row per period.
class FeedLog {
 public:
  // Fixes the row width for the run. It must come before the pacer's first note, which indexes a
  // row by tile without checking it against this width.
  void reset(size_t tiles) {
    std::lock_guard<std::mutex> lock(mutex_);
    tiles_ = tiles;
    ns_.clear();
  }
  void note(int64_t seq, size_t tile, int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The feed number is the row index. The first tile of feed n adds the row, filled with zeros,
    // and the other tiles of that feed find it there. A cell still at 0 means that this frame has
    // not been fed.
    if (ns_.size() <= size_t(seq)) ns_.resize(size_t(seq) + 1, std::vector<int64_t>(tiles_, 0));
    ns_[size_t(seq)][tile] = ns;
  }
  int64_t at(int64_t seq, size_t tile) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Anything outside the log gives 0, the same value as a frame that was not fed, so
    // summariseShown needs a single test to skip both.
    return seq >= 0 && size_t(seq) < ns_.size() && tile < tiles_ ? ns_[size_t(seq)][tile] : 0;
  }

 private:
  mutable std::mutex mutex_;  // guards: ns_, tiles_ (pacer thread writes, GUI thread reads)
  size_t tiles_ = 0;
  std::vector<std::vector<int64_t>> ns_;
};

// Each new frame a tile showed: its feed number and when its draw ended and the window swapped
// after it. A frame counted when its window takes it waits for that picture's synchronisation,
// then its rendering; a frame counted as drawn waits only for the swap.
class ShownLog {
 public:
  struct Event {
    // Position of the uid in the list passed to start, not the uid itself; FeedLog is indexed the
    // same way.
    size_t tile = 0;
    // The frame's timestamp, which Pacer sets to the feed number; with the tile it finds the
    // matching entry in FeedLog.
    int64_t seq = 0;
    int64_t notedNs = 0;  // when the target counted it
    // This and swapNs stay 0 until the stage is reached, so frames caught in mid-flight when a run
    // ends are recognised and left out of the latencies.
    int64_t drawNs = 0;
    int64_t swapNs = 0;
  };

  // The three waiting lists hold indices into events_, so they have to be emptied together with
  // it; an index left from the previous run would stamp a wrong event or reach past the end.
  void start(std::vector<long long> uids, bool notesAreDraws) {
    std::lock_guard<std::mutex> lock(mutex_);
    uids_ = std::move(uids);
    // True when the target reports a frame after drawing it, so the note itself is the end of the
    // draw. False for Quick items, whose frames still have to pass synchronizing and rendered.
    notesAreDraws_ = notesAreDraws;
    events_.clear();
    taken_.clear();
    drawing_.clear();
    swapping_.clear();
    recording_ = true;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only new notes are refused. Events already waiting can still receive their draw and swap
    // times, so the last frames of a run need not lose them.
    recording_ = false;
  }
  // From the library's probe (GUI thread) or a reference display's paint.
  void note(long long uid, int64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) return;
    const auto it = std::find(uids_.begin(), uids_.end(), uid);
    // A uid that does not belong to the current run is ignored.
    if (it == uids_.end()) return;
    Event e;
    e.tile = size_t(it - uids_.begin());
    e.seq = seq;
    e.notedNs = nowNs();
    if (notesAreDraws_) {
      e.drawNs = e.notedNs;
      // The event is appended only further down, so the present size of events_ is the index it is
      // about to get. The same holds for taken_ below.
      swapping_.push_back(events_.size());
    } else {
      taken_.push_back(events_.size());
    }
    events_.push_back(e);
  }
  // Quick windows, on their render thread.
  void synchronizing() {
    std::lock_guard<std::mutex> lock(mutex_);
    // What was noted up to this synchronisation goes into the picture about to be rendered. A
    // frame noted later stays in taken_ for the next one, so it is not credited with a draw it
    // missed.
    drawing_.insert(drawing_.end(), taken_.begin(), taken_.end());
    taken_.clear();
  }
  void rendered() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = nowNs();
    // The frames of one picture share one end time, since they are rendered as a whole.
    for (size_t i : drawing_) events_[i].drawNs = now;
    swapping_.insert(swapping_.end(), drawing_.begin(), drawing_.end());
    drawing_.clear();
  }
  void swapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = nowNs();
    // Stamps what was drawn since the last swap and empties the list, so a later swap that brings
    // no new frame cannot overwrite the time at which a frame first reached the screen.
    for (size_t i : swapping_) events_[i].swapNs = now;
    swapping_.clear();
  }
  std::vector<Event> events() const {
    // Returns a copy made under the lock, so the caller can work through it while window threads
    // may still be stamping.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // guards: everything (GUI thread, render thread, the probe)
  std::vector<long long> uids_;
  bool notesAreDraws_ = true;
  bool recording_ = false;
  std::vector<Event> events_;
  // Indices rather than pointers, because events_ reallocates as it grows. An event normally moves
  // from taken_ to drawing_ to swapping_, or starts in swapping_ when its note is already a draw.
  std::vector<size_t> taken_, drawing_, swapping_;  // indices into events_ awaiting each stage
};

// One log for the whole process: the probe is a plain function and the window signal handlers
// capture nothing, so both need a place they can reach without context. Each run restarts it with
// start.
ShownLog& shownLog() {
  static ShownLog log;
  return log;
}

// The timestamp can be passed on as the sequence number because Pacer stores the feed number
// there.
void onFrameShown(QObject*, long long uid, int64_t timestamp) { shownLog().note(uid, timestamp); }

// ---- Resident memory ----------------------------------------------------------------------------

// kB of a field of /proc/self/status ("VmRSS:", "VmHWM:"), 0 when unreadable.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The field must include its colon so that it matches the whole name. atol skips the blanks
    // and stops at the unit: "VmRSS:   20480 kB" gives 20480.
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

// Gives freed heap back to the system and restarts the peak from what is resident now.
void resetPeakRss() {
  // Without this, heap freed by the previous run could still be resident, raise the base of the
  // next run and make its display look smaller.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one; otherwise
  // the peak of an earlier, larger run would be read again.
  clear << "5";
}

double processCpuSeconds() {
  timespec ts{};
  // This clock adds up the time of every thread in the process, so the difference over a run can
  // exceed the elapsed time: 6 CPU seconds in 4 seconds are 1.5 busy cores.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- The two reference displays ------------------------------------------------------------------

// The YUV420P program and quad shared by the naive grid and the floor. GL thread only.
class YuvDrawer {
 public:
  bool init() {
    // The function table belongs to the context current at this moment, so upload, draw, release
    // and reset must run with that same context current.
    f_ = QOpenGLContext::currentContext()->functions();
    const bool es = QOpenGLContext::currentContext()->isOpenGLES();
    // GLSL ES fragment shaders need a default float precision, while desktop GLSL 1.20 has no such
    // statement. The shader bodies are written to compile under either heading.
    const QByteArray head = es ? "#version 100\nprecision mediump float;\n" : "#version 120\n";
    program_ = std::make_unique<QOpenGLShaderProgram>();
    // The texture row is flipped against the clip-space axis: pos.y = 1, the top edge, gives tc.y
    // = 0, which is the first row uploaded. Without the flip the picture would stand on its head.
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, head +
        "attribute vec2 pos;\nvarying vec2 tc;\n"
        "void main() { tc = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5); gl_Position = vec4(pos, 0.0, 1.0); }\n");
    // Limited-range luma is stretched to the full range: byte 16 is sampled as 0.0627 and gives
    // about 0, byte 235 is sampled as 0.9216 and gives 1.1643 * 0.8591, about 1. The chroma
    // samples are centred on 0 before they are mixed in.
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, head +
        "uniform sampler2D ty, tu, tv;\nvarying vec2 tc;\n"
        "void main() {\n"
        "  float y = 1.1643 * (texture2D(ty, tc).r - 0.0625);\n"
        "  float u = texture2D(tu, tc).r - 0.5, v = texture2D(tv, tc).r - 0.5;\n"
        "  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);\n"
        "}\n");
    // Attribute locations take effect at link time, so this has to come before link. draw passes
    // its vertices as attribute 0.
    program_->bindAttributeLocation("pos", 0);
    if (!program_->link()) return false;
    // Uniforms are set on the bound program. Units 0, 1 and 2 match the order of Planes::tex,
    // which is the Y, U, V order of the frame's planes.
    program_->bind();
    program_->setUniformValue("ty", 0);
    program_->setUniformValue("tu", 1);
    program_->setUniformValue("tv", 2);
    program_->release();
    return true;
  }

  struct Planes {
    // The three names are made and deleted together, so tex[0] == 0 stands for no textures at all.
    // They live in the context that uploaded them and must be given back through release.
    GLuint tex[3] = {0, 0, 0};
    int width = 0, height = 0;
  };

  // `reallocate`: a new texture image per frame (glTexImage2D), else storage made once and filled
  // with glTexSubImage2D.
  void upload(Planes& p, const TxVideoImageBuffer& frame, bool reallocate) {
    const TxVideoSize s = frame.size();
    // True for the first frame and after a change of size. Storage of the right size has to exist
    // before glTexSubImage2D may fill it, so such a frame takes the glTexImage2D path even when
    // reallocation was not asked for.
    const bool fresh = !p.tex[0] || p.width != s.width || p.height != s.height;
    if (!p.tex[0]) f_->glGenTextures(3, p.tex);
    // GL by default expects each row to start on a multiple of 4 bytes. A frame 322 pixels wide
    // has chroma rows of 161 bytes, which would be read as 164 and shear the plane.
    f_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      // Plane 0 is luma at full size and the two chroma planes have half of each side: 640x360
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
        // A luminance texture returns its single channel in r, which is what the fragment shader
        // samples, and the format exists both in ES 2 and in desktop GLSL 1.20 contexts.
        f_->glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                         frame.planeData(i));
      } else {
        f_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, frame.planeData(i));
      }
    }
    // Restores GL's default, so other code that uses this context is not surprised by the tight
    // alignment.
    f_->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    p.width = s.width;
    p.height = s.height;
  }

  // Draws the planes over the current viewport.
  void draw(const Planes& p) {
    static const GLfloat quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    program_->bind();
    // Counts down so that texture unit 0 is the active one afterwards. upload binds its textures
    // on whichever unit is active and relies on finding it that way.
    for (int i = 2; i >= 0; --i) {
      f_->glActiveTexture(GLenum(GL_TEXTURE0 + i));
      f_->glBindTexture(GL_TEXTURE_2D, p.tex[i]);
    }
    f_->glEnableVertexAttribArray(0);
    // The vertices come straight from the static array in client memory, so no array buffer may be
    // bound here; GL would then take the pointer as an offset into that buffer.
    f_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    f_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    f_->glDisableVertexAttribArray(0);
    program_->release();
  }

  void release(Planes& p) {
    // Does nothing when no texture was made, so it may be called for a tile that never painted and
    // whose drawer was never initialised. Otherwise the owning context must be current.
    if (p.tex[0]) f_->glDeleteTextures(3, p.tex);
    p = Planes();
  }
  // Lets the owner delete the program while its context is still current. Left to the member's
  // destructor, that would happen after doneCurrent.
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
    // The queued functor is copied into the event, so the batch sits behind a shared pointer and
    // the copy costs one reference instead of a whole map. The frames' buffers stay alive until
    // deliver_ has run.
    auto batch = std::make_shared<TxVideoFrameBatch>(std::move(frames));
    QMetaObject::invokeMethod(&relay_, [this, batch] { deliver_(*batch); }, Qt::QueuedConnection);
  }

 private:
  // Declared before relay_ and therefore destroyed after it: the queued calls that would use this
  // function are gone before the function is.
  std::function<void(const TxVideoFrameBatch&)> deliver_;
  QObject relay_;  // lives on the GUI thread; queued calls die with it
};

struct TileCounts {
  // In tile order, so an index into the tiles is also an index here.
  std::vector<long long> uids;
  // Counts distinct frames, not repaints. A uid has no entry until its first frame is painted, so
  // readers must check for it before using at().
  std::map<long long, uint64_t> shown;  // GUI thread
};

class NaiveTile : public QOpenGLWidget {
 public:
  NaiveTile(QWidget* parent, long long uid, TileCounts* counts, bool draws)
      : QOpenGLWidget(parent), uid_(uid), counts_(counts), draws_(draws) {
    // A blank tile keeps its framebuffer: no clear, so its context has no work to flush.
    if (!draws_) setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  }
  ~NaiveTile() override {
    // Textures and program can only be deleted with their own context current, so both go here,
    // before doneCurrent and before the members are destroyed.
    makeCurrent();
    drawer_.release(planes_);
    drawer_.reset();
    doneCurrent();
  }
  void setFrame(std::shared_ptr<TxVideoImageBuffer> frame) {
    // A frame that arrives before the previous one was painted replaces it, and Qt merges the
    // pending updates into one paint. The replaced frame is neither uploaded nor counted and ends
    // up in the "never" share.
    frame_ = std::move(frame);
    fresh_ = true;
    update();
  }

 protected:
  void initializeGL() override { drawer_.init(); }
  void paintGL() override {
    if (!frame_) return;
    // Remembered because the flag is cleared at the upload while the note has to wait until the
    // draw is done. A repaint without a new frame draws again but is neither counted nor noted.
    const bool fresh = fresh_;
    if (fresh_) {
      if (draws_) drawer_.upload(planes_, *frame_, /*reallocate=*/true);
      fresh_ = false;
      ++counts_->shown[uid_];
    }
    if (draws_) drawer_.draw(planes_);
    // Must stay after the draw, because for this mode the log takes the moment of the note as the
    // end of the draw. There is no glFinish, so that moment is when the GL calls have been issued.
    if (fresh) shownLog().note(uid_, frame_->timestamp());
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
  // With false the same grid serves as the blank mode: tiles take and count frames as usual but
  // issue no GL work.
  explicit NaiveDisplay(bool draws) : draws_(draws) {}
  ~NaiveDisplay() override { shutdown(); }
  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size, QString*) override {
    window_ = std::make_unique<QWidget>();
    QPalette pal = window_->palette();
    pal.setColor(QPalette::Window, Qt::black);
    window_->setPalette(pal);
    window_->setAutoFillBackground(true);
    window_->resize(size);
    router_ = std::make_shared<GuiRouter>([this](const TxVideoFrameBatch& b) { deliver(b); });
    dispatcher->setProcesser(router_);
    return true;
  }
  QObject* window() override { return window_.get(); }
  QSize areaSize() const override { return window_->size(); }
  void show() override { window_->show(); }
  void setTiles(const std::vector<long long>& uids) override {
    // Appends, so it is meant to be called once per display: deliver relies on tiles_[i] showing
    // counts_.uids[i].
    for (long long uid : uids) tiles_.push_back(new NaiveTile(window_.get(), uid, &counts_, draws_));
    counts_.uids = uids;
  }
  void setGeometries(const std::vector<QRect>& rects) override {
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) tiles_[i]->setGeometry(rects[i]);
  }
  // Has no effect here: the quad fills the tile's viewport, so the picture is stretched whatever
  // --fill says. The floor display behaves the same way.
  void setFillMode(int) override {}
  void setOverlay(const std::vector<OverlayLine>&, bool) override {}
  QImage grab() override { return window_->grab().toImage(); }
  // Called by runOnce and again by the destructor; the second call finds nothing left to delete.
  // The tiles go while the window and counts_ still exist, since each one needs its context for
  // its own clean-up.
  void shutdown() override {
    router_.reset();
    for (auto* t : tiles_) delete t;
    tiles_.clear();
  }
  // The shared interface wants these counters, but nothing here fills them; runOnce reads
  // tileCounts for this display.
  const FrameCounts& counts() const override { return unused_; }
  const TileCounts& tileCounts() const { return counts_; }

 private:
  void deliver(const TxVideoFrameBatch& batch) {
    for (size_t i = 0; i < tiles_.size(); ++i) {
      auto it = batch.find(counts_.uids[i]);
      // A batch need not hold every uid. A tile without an entry, or whose packet carries no
      // buffer, keeps showing its previous frame.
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
  ~FloorWindow() override {
    // One context holds the textures of all tiles, so it is made current once for the whole
    // clean-up.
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
  void deliver(const TxVideoFrameBatch& batch) {
    bool any = false;
    for (auto& t : tiles_) {
      auto it = batch.find(t.uid);
      if (it == batch.end() || !it->second || !it->second->buffer) continue;
      t.frame = it->second->buffer;
      t.fresh = true;
      any = true;
    }
    // One repaint request for the whole batch, however many tiles changed, so K new frames lead to
    // a single paint and a single swap.
    if (any) update();
  }

 protected:
  void initializeGL() override { drawer_.init(); }
  void paintGL() override {
    QOpenGLFunctions* f = context()->functions();
    const qreal dpr = devicePixelRatio();
    // The clear ignores the viewport, but this resets it to the full window in device pixels after
    // the previous paint left it on the last tile.
    f->glViewport(0, 0, int(width() * dpr), int(height() * dpr));
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    fresh_.clear();
    for (auto& t : tiles_) {
      // The window has just been cleared, so every tile that has a frame is drawn again, also
      // those whose frame did not change; only the uploads are limited to new frames.
      if (!t.frame) continue;
      if (t.fresh) {
        drawer_.upload(t.planes, *t.frame, /*reallocate=*/false);
        t.fresh = false;
        ++counts_->shown[t.uid];
        fresh_.push_back({t.uid, t.frame->timestamp()});
      }
      // Qt counts y from the top and GL from the bottom. In a window 720 high, a tile at y = 0
      // with height 360 starts at GL row 720 - 0 - 360 = 360, the upper half. The scale factor
      // then turns logical into device pixels.
      const QRect r = t.rect;
      f->glViewport(int(r.x() * dpr), int((height() - r.y() - r.height()) * dpr), int(r.width() * dpr),
                    int(r.height() * dpr));
      drawer_.draw(t.planes);
    }
    // The whole picture is one draw: its new frames were drawn when it ends.
    for (const auto& shown : fresh_) shownLog().note(shown.first, shown.second);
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
  std::vector<std::pair<long long, int64_t>> fresh_;  // (uid, timestamp) drawn by this paint
};

class FloorDisplay : public WallDisplay {
 public:
  ~FloorDisplay() override { shutdown(); }
  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size, QString*) override {
    window_ = std::make_unique<FloorWindow>(&counts_);
    window_->resize(size);
    // The window is captured through this, so the display must outlive any call the router still
    // delivers.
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
  void shutdown() override { router_.reset(); }
  const FrameCounts& counts() const override { return unused_; }
  const TileCounts& tileCounts() const { return counts_; }

 private:
  // Declared before window_, which keeps a pointer to it, so that it is destroyed after the
  // window.
  TileCounts counts_;
  FrameCounts unused_;
  std::unique_ptr<FloorWindow> window_;
  std::shared_ptr<GuiRouter> router_;
};

// ---- Feeding ----------------------------------------------------------------------------------------

// Feeds every uid one frame per period from a ring of pre-generated frames, on its own thread.
class Pacer {
 public:
  // The dispatcher, the frame ring and the feed log are borrowed and must outlive this object. The
  // thread starts in the constructor's body, when the members it uses are ready.
  Pacer(TxVideoFrameDispatcher* dispatcher, std::vector<long long> uids,
        const std::vector<std::shared_ptr<TxVideoImageBuffer>>* frames, int fps, FeedLog* feeds)
      : dispatcher_(dispatcher), uids_(std::move(uids)), frames_(frames), fps_(fps),
        context_(std::make_shared<PmrVideoFrameContext>()), feeds_(feeds) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pacer() {
    {
      // The flag changes under the mutex, so the thread cannot test it and then miss the wake-up
      // before it starts waiting. The join follows, after which no further frame is fed.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    // Whole nanoseconds: 30 frames per second give 33,333,333 ns.
    const auto period = std::chrono::nanoseconds(1000000000LL / fps_);
    auto next = clock::now();
    uint64_t n = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // Feeding happens without the lock, so the destructor can set stop_ at any time. A stop
      // takes effect after the current round over the tiles, not in the middle of it.
      lock.unlock();
      // Tile i takes ring frame (n + i) modulo the ring's size, so neighbouring tiles show
      // different pictures in the same period: with 8 frames, n = 9 and i = 3 pick frame 4.
      for (size_t i = 0; i < uids_.size(); ++i) {
        // A frame of its own over the ring's pixels, so that each feed can be told apart on screen
        // by its timestamp (the feed number) and costs no pixel memory.
        const std::shared_ptr<TxVideoImageBuffer>& ring = (*frames_)[(n + i) % frames_->size()];
        const TxVideoSize size = ring->size();
        // The release callback frees nothing; its captured pointer is what keeps the ring's pixels
        // alive while the wrapper is in use.
        std::shared_ptr<TxVideoImageBuffer> frame = TxWrappedVideoBuffer::wrap(
            ring->format(), size.width, size.height, ring->data(), ring->dataSize(), [ring](uint8_t*) {});
        frame->setTimestamp(int64_t(n));
        // Stamped before the call, so the latency includes the cost of feeding itself and the
        // stamp is there before any target can show the frame.
        feeds_->note(int64_t(n), i, nowNs());
        dispatcher_->feedVideoFrame(frame, context_, uids_[i], false);
      }
      ++n;
      // Deadlines are counted from the start rather than from the end of the last round, so the
      // rate does not drift. After a stall the wait returns at once and the missed rounds follow
      // each other without a pause until the schedule is met.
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
  FeedLog* feeds_;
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
    // QTimer takes whole milliseconds, so 30 fps becomes 33 ms. The expected times use this
    // rounded interval, while the threshold for a late tick uses the exact period.
    timer_.setInterval(int(std::lround(periodMs_)));
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    ticks_ = late_ = 0;
    worstMs_ = 0;
    clock_.start();
    // The first tick is due one interval after the start, so clock_ is started just before the
    // timer.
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
    const double lateBy = now - expectedMs_;
    ++ticks_;
    // At 30 fps a tick counts as late from about 16.7 ms after its due time; smaller delays still
    // show in the worst value.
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
  bool notify(QObject* receiver, QEvent* event) override {
    // Depth 0 is an event from the loop and depth 1 one that is sent while it is handled. Anything
    // deeper passes through untimed and is part of its parent's time.
    if (!tracing_ || depth_ > 1) return QApplication::notify(receiver, event);
    const int depth = depth_++;
    QElapsedTimer t;
    t.start();
    // Class name and type are read before delivery, because handling the event may destroy the
    // receiver.
    const char* cls = receiver->metaObject()->className();
    const int type = int(event->type());
    const bool r = QApplication::notify(receiver, event);
    const double ms = double(t.nsecsElapsed()) * 1e-6;
    --depth_;
    // Top-level events over 8 ms; inside them, the events they sent (paints of the GL widgets).
    if (ms > (depth ? 0.5 : 8)) {
      // A nested event is entered from 0.5 ms on, whatever its enclosing event comes to, since
      // that one has not finished yet. The leading blanks of its key sort the nested entries ahead
      // of the class names.
      Entry& e = long_[std::string(depth ? "  inside: " : "") + cls + " / event " + std::to_string(type)];
      ++e.count;
      e.totalMs += ms;
      e.maxMs = std::max(e.maxMs, ms);
    }
    return r;
  }
  void setTracing(bool on) { tracing_ = on; }
  void clear() { long_.clear(); }
  void dumpAndReset(const char* mode, int k) {
    // main calls this after every run, traced or not, so without --trace it must print nothing.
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
  double fpsMean = 0, fpsMin = 0, delivered = 0, compositions = 0, ticks = 0, cpuMsPerShown = 0, busyCores = 0;
  double lateTicks = 0, timerTicks = 0, worstLateMs = 0;
  // Shares of the frames delivered to the tiles; mean per-tile deviation of on-screen intervals;
  // share of successive new frames the expected number of feeds apart.
  double once = 0, more = 0, never = 0, intervalSdMs = 0, evenSteps = 0;
  double rssHeldMb = 0, rssPeakMb = 0;
  // Per shown frame, ms: feed to the end of its first draw, feed to the window's swap after it.
  std::vector<double> drawLatency, swapLatency;
  // Medians of the stages, ms: feed to the target counting it, that to the end of the draw.
  double fedToNotedMs = 0, notedToDrawMs = 0;
};

double median(std::vector<double> v);

// Latency, smoothness and the even-step share of one run, from the shown frames.
void summariseShown(const std::vector<ShownLog::Event>& events, const FeedLog& feeds, size_t tiles,
                    const std::vector<double>& delivered, double periodMs, int step, RunResult* r) {
  // Holds pointers into the events vector, which must therefore stay unchanged during this
  // function. Events were appended as they were noted, so each tile's list is in the order shown.
  std::vector<std::vector<const ShownLog::Event*>> perTile(tiles);
  std::vector<double> fedToNoted, notedToDraw;
  for (const ShownLog::Event& e : events) {
    const int64_t fed = feeds.at(e.seq, e.tile);
    // Without a feed time there is nothing to measure from, so the event is left out of the
    // latencies and of its tile's sequence.
    if (!fed) continue;
    fedToNoted.push_back(double(e.notedNs - fed) * 1e-6);
    // An event may end at any stage. Each list takes only the events that reached its stage, so
    // the lists can differ in length.
    if (e.drawNs) notedToDraw.push_back(double(e.drawNs - e.notedNs) * 1e-6);
    if (e.drawNs) r->drawLatency.push_back(double(e.drawNs - fed) * 1e-6);
    if (e.swapNs) r->swapLatency.push_back(double(e.swapNs - fed) * 1e-6);
    if (e.tile < tiles) perTile[e.tile].push_back(&e);
  }
  double once = 0, more = 0, never = 0, all = 0, sdSum = 0, steps = 0, evenSteps = 0;
  int sdTiles = 0;
  for (size_t t = 0; t < tiles; ++t) {
    const auto& shown = perTile[t];
    double held = 0, sum = 0, sumSq = 0;
    int intervals = 0;
    for (size_t i = 1; i < shown.size(); ++i) {
      const ShownLog::Event& a = *shown[i - 1];
      const ShownLog::Event& b = *shown[i];
      // The swap is when the picture becomes visible; the end of the draw stands in where no swap
      // followed. Without either, the interval is skipped.
      const int64_t ta = a.swapNs ? a.swapNs : a.drawNs, tb = b.swapNs ? b.swapNs : b.drawNs;
      if (!ta || !tb) continue;
      const double ms = double(tb - ta) * 1e-6;
      // The interval is charged to the earlier frame, which stayed up that long. At 30 fps the
      // limit is 50 ms, and with a cap of 15 (step 2) it is 100 ms. A tile's last frame has no
      // successor and so does not count as held.
      if (ms > 1.5 * periodMs * step) ++held;
      sum += ms;
      sumSq += ms * ms;
      ++intervals;
      ++steps;
      // With step 2, feeds 4, 6, 8 are even steps, while 4, 5, 8 are none, although both show
      // three frames in the same time.
      if (b.seq - a.seq == step) ++evenSteps;
    }
    // A single interval has no spread, so such a tile is left out of the average rather than
    // counted as perfectly even.
    if (intervals > 1) {
      const double mean = sum / intervals;
      // Rounding can leave the difference slightly below zero when the intervals are nearly equal,
      // and the root of that would be NaN.
      sdSum += std::sqrt(std::max(0.0, sumSq / intervals - mean * mean));
      ++sdTiles;
    }
    // With a cap, only every step-th delivered frame is meant to be shown.
    const double expected = std::max(delivered[t] / step, double(shown.size()));
    // With 120 frames expected, 114 shown and 4 of those held, the parts are 110 once, 4 more and
    // 6 never. The expected number is at least the shown one, so "never" cannot fall below zero.
    once += double(shown.size()) - held;
    more += held;
    never += expected - double(shown.size());
    all += expected;
  }
  if (all > 0) {
    r->once = once / all;
    r->more = more / all;
    r->never = never / all;
  }
  r->fedToNotedMs = median(fedToNoted);
  r->notedToDrawMs = median(notedToDraw);
  r->intervalSdMs = sdTiles ? sdSum / sdTiles : 0;
  r->evenSteps = steps > 0 ? evenSteps / steps : 0;
}

// Walks the item tree depth first. runOnce pairs the i-th item found with the i-th uid, so the
// tiles must sit in the tree in the order of the uids.
void collectItems(QQuickItem* item, std::vector<VideoRenderItem*>* out) {
  if (auto* v = qobject_cast<VideoRenderItem*>(item)) out->push_back(v);
  for (QQuickItem* child : item->childItems()) collectItems(child, out);
}

// Waits while the GUI thread keeps working, since painting, queued batches and timers depend on
// its event loop. The time is cut to whole milliseconds and is a minimum: a busy thread returns
// later.
void runEvents(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

std::unique_ptr<WallDisplay> makeDisplay(Mode m) {
  switch (m) {
    case Mode::Widgets: return makeWidgetsDisplay();
    case Mode::Qml: return makeQmlDisplay();
    case Mode::Native: return makeNativeDisplay();
    case Mode::Naive: return std::make_unique<NaiveDisplay>(true);
    case Mode::Blank: return std::make_unique<NaiveDisplay>(false);
    case Mode::Floor: return std::make_unique<FloorDisplay>();
  }
  // The caller treats a null display as a mode that is not built, the same as one whose factory
  // returned nothing.
  return nullptr;
}

// Without --cap the stream rate is brought into 2 to 30, the range parse also demands of --cap: 60
// fps gives 30, 24 gives 24 and 1 gives 2.
int effectiveCap(const BenchOptions& o) { return o.cap ? o.cap : std::min(30, std::max(2, o.fps)); }

bool runOnce(Mode mode, int k, const BenchOptions& o, const std::vector<std::shared_ptr<TxVideoImageBuffer>>& frames,
             RunResult* r) {
  // The base is taken before the dispatcher and the window exist, so that what they allocate is
  // charged to this run.
  resetPeakRss();
  const long rssBaseKb = statusKb("VmRSS:");
  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  std::unique_ptr<WallDisplay> display = makeDisplay(mode);
  QString error;
  if (!display || !display->create(dispatcher, o.window, &error)) {
    std::fprintf(stderr, "wall_bench: mode %s cannot run: %s\n", modeName(mode),
                 display ? qPrintable(error) : "not built");
    return false;
  }
  std::vector<long long> uids;
  // The same uids return in every run, which is why main resets the per-uid statistics between
  // runs.
  for (int i = 0; i < k; ++i) uids.push_back(5001 + i);
  // The tiles must exist before the geometries, which are assigned to them by position.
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
    // The direct connection counts on the thread that emits the signal instead of queueing to a
    // GUI thread that may be busy, hence the atomic. The counter is a local captured by reference,
    // so the window has to be destroyed before this function returns.
    QObject::connect(qw, &QQuickWindow::frameSwapped, qw, [&compositions] { ++compositions; }, Qt::DirectConnection);
  } else if (auto* gw = qobject_cast<QOpenGLWindow*>(w)) {
    QObject::connect(gw, &QOpenGLWindow::frameSwapped, gw, [&compositions] { ++compositions; }, Qt::DirectConnection);
  } else if (auto* first = w->findChild<QOpenGLWidget*>()) {
    QObject::connect(first, &QOpenGLWidget::frameSwapped, first, [&compositions] { ++compositions; });
  }
  // The stages a shown frame passes on its way to the screen (see ShownLog).
  if (auto* qw = qobject_cast<QQuickWindow*>(w)) {
    // Direct connections are essential for these three: a queued call would stamp the time at
    // which the GUI thread got round to it, not the time of the stage.
    QObject::connect(qw, &QQuickWindow::beforeSynchronizing, qw, [] { shownLog().synchronizing(); },
                     Qt::DirectConnection);
    QObject::connect(qw, &QQuickWindow::afterRendering, qw, [] { shownLog().rendered(); }, Qt::DirectConnection);
    QObject::connect(qw, &QQuickWindow::frameSwapped, qw, [] { shownLog().swapped(); }, Qt::DirectConnection);
  } else if (auto* gw = qobject_cast<QOpenGLWindow*>(w)) {
    // Only the swap is followed for this window and for the widgets, because their notes already
    // mark the end of the draw.
    QObject::connect(gw, &QOpenGLWindow::frameSwapped, gw, [] { shownLog().swapped(); }, Qt::DirectConnection);
  } else if (auto* first = w->findChild<QOpenGLWidget*>()) {
    QObject::connect(first, &QOpenGLWidget::frameSwapped, first, [] { shownLog().swapped(); });
  }

  FeedLog feeds;
  // Has to precede the pacer, whose thread starts feeding as soon as it is constructed.
  feeds.reset(uids.size());
  dispatcher->start();
  auto pacer = std::make_unique<Pacer>(dispatcher.get(), uids, &frames, o.fps, &feeds);
  // The streams already run here but nothing is counted: the baselines below are read afterwards,
  // so start-up costs stay out of the figures.
  runEvents(o.warmup);

  std::vector<VideoRenderItem*> items;
  if (mode == Mode::Native) {
    if (auto* qw = qobject_cast<QQuickWindow*>(w)) collectItems(qw->contentItem(), &items);
  }
  // Reads a running total from whichever counter the mode offers. Totals include the warm-up, so
  // only differences between two calls mean anything. A tile with no item or no entry reads as 0.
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
  // The cast relies on main creating a TracingApp as the application object.
  static_cast<TracingApp*>(qApp)->clear();  // what the warm-up did is not measured
  // Quick items count a frame when their window takes it; the others once they drew it.
  shownLog().start(uids, mode != Mode::Qml && mode != Mode::Native);
  wall.start();
  probe.start();
  runEvents(o.seconds);
  probe.stop();
  shownLog().stop();
  const long rssPeakKb = statusKb("VmHWM:");
  // Read before any teardown, while the window, its textures and the frames in flight are still
  // held.
  const long rssHeldKb = statusKb("VmRSS:");
  // The loop may run past the requested time on a loaded machine, so rates are divided by the time
  // that really passed.
  const double seconds = double(wall.nsecsElapsed()) * 1e-9;
  const double cpu = processCpuSeconds() - cpu0;
  const uint64_t compositionsN = compositions.load() - compositions0;
  const uint64_t ticksN = dispatcher->tickCount() - ticks0;
  double shownAll = 0, fpsMin = 1e9, deliveredAll = 0;
  std::vector<double> deliveredPerTile(uids.size());
  for (size_t i = 0; i < uids.size(); ++i) {
    const double s = double(shownNow(i) - shown0[i]);
    shownAll += s;
    // The slowest tile sets the minimum, so one starving tile shows even when the mean looks fine;
    // main treats a minimum of 0 as a failed run.
    fpsMin = std::min(fpsMin, s / seconds);
    deliveredPerTile[i] = double(dispatcher->uidStatistics(uids[i]).dispatched - delivered0[i]);
    deliveredAll += deliveredPerTile[i];
  }
  const int cap = effectiveCap(o);
  // At 60 fps with a cap of 30 every 2nd feed is expected on screen; with a cap of 25 the ratio
  // 2.4 is rounded to 2.
  const int step = o.fps > cap ? int(std::lround(double(o.fps) / cap)) : 1;
  // The pacer goes first because its thread uses the dispatcher and the feed log through plain
  // pointers. The dispatcher is then stopped before the display that receives its batches is taken
  // apart, and released last.
  pacer.reset();
  dispatcher->stop();
  display->shutdown();
  display.reset();
  // Deferred deletions are not carried out by processEvents outside a running loop, so they are
  // sent explicitly. Left pending, this run's objects would still be resident when the next one
  // takes its base.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  dispatcher.reset();

  r->fpsMean = shownAll / seconds / k;
  r->fpsMin = fpsMin;
  r->delivered = deliveredAll / seconds / k;
  r->compositions = double(compositionsN) / seconds;
  r->ticks = double(ticksN) / seconds;
  // Total CPU over all tile-frames shown: 2.4 CPU seconds for 16 tiles at 30 fps over 4 s are 2400
  // ms / 1920 = 1.25 ms.
  r->cpuMsPerShown = shownAll > 0 ? cpu * 1000.0 / shownAll : 0;
  r->busyCores = cpu / seconds;
  r->lateTicks = probe.late();
  r->timerTicks = probe.ticks();
  r->worstLateMs = probe.worstMs();
  // The status file gives kB, so this is in units of 1024 kB. It can be negative if the process
  // gave back more than the display holds.
  r->rssHeldMb = double(rssHeldKb - rssBaseKb) / 1024.0;
  r->rssPeakMb = double(rssPeakKb - rssBaseKb) / 1024.0;
  // The log is read after the window is gone, so no further stamps are to come.
  summariseShown(shownLog().events(), feeds, uids.size(), deliveredPerTile, 1000.0 / o.fps, step, r);
  return true;
}

// Takes its argument by value because it sorts it. An even count gives the mean of the middle
// pair: 1, 2, 4, 9 gives 3. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

RunResult medianOf(const std::vector<RunResult>& runs) {
  RunResult m;
  // Each field gets its own median, so the combined row may mix values from different rounds and
  // need not match any single run.
  auto pick = [&](double RunResult::*field) {
    std::vector<double> v;
    for (const RunResult& r : runs) v.push_back(r.*field);
    m.*field = median(v);
  };
  for (auto f : {&RunResult::fpsMean, &RunResult::fpsMin, &RunResult::delivered, &RunResult::compositions,
                 &RunResult::ticks, &RunResult::cpuMsPerShown, &RunResult::busyCores, &RunResult::lateTicks,
                 &RunResult::timerTicks, &RunResult::worstLateMs, &RunResult::once, &RunResult::more,
                 &RunResult::never, &RunResult::intervalSdMs, &RunResult::evenSteps, &RunResult::rssHeldMb,
                 &RunResult::rssPeakMb, &RunResult::fedToNotedMs, &RunResult::notedToDrawMs}) {
    pick(f);
  }
  // The frames of every round together.
  for (const RunResult& r : runs) {
    m.drawLatency.insert(m.drawLatency.end(), r.drawLatency.begin(), r.drawLatency.end());
    m.swapLatency.insert(m.swapLatency.end(), r.swapLatency.begin(), r.swapLatency.end());
  }
  // quantile and the distribution curve in drawPlot both rely on this order.
  std::sort(m.drawLatency.begin(), m.drawLatency.end());
  std::sort(m.swapLatency.begin(), m.swapLatency.end());
  return m;
}

// q in [0, 1] of sorted samples (nearest rank); 0 for none.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // For 200 samples, q = 0.95 gives rank 190 and index 189, and q = 1 gives 199, the maximum. The
  // subtraction is skipped at q = 0 because the unsigned index would wrap around.
  const size_t i = size_t(std::ceil(q * double(sorted.size()))) - (q > 0 ? 1 : 0);
  return sorted[std::min(i, sorted.size() - 1)];
}

// ---- The picture ----------------------------------------------------------------------------------

QColor modeColor(Mode m) {
  switch (m) {
    case Mode::Widgets: return QColor(0x1f, 0x77, 0xb4);
    case Mode::Qml: return QColor(0xd6, 0x27, 0x28);
    case Mode::Native: return QColor(0x2c, 0xa0, 0x2c);
    case Mode::Naive: return QColor(0xff, 0x7f, 0x0e);
    case Mode::Floor: return QColor(0x94, 0x67, 0xbd);
    case Mode::Blank: return QColor(0x7f, 0x7f, 0x7f);
  }
  return Qt::black;
}

// A plot area with "nice" axis steps.
struct Axes {
  QRectF area;
  // Ends of the axes in data units, also on a log axis, where map takes the logarithm. The two
  // ends of an axis must differ or map divides by zero.
  double x0, x1, y0, y1;
  bool logY = false;
  // The lower bound keeps the logarithm finite when a value is 0.
  double fy(double y) const { return logY ? std::log10(std::max(y, 1e-6)) : y; }
  QPointF map(double x, double y) const {
    return QPointF(area.left() + (x - x0) / (x1 - x0) * area.width(),
                   area.bottom() - (fy(y) - fy(y0)) / (fy(y1) - fy(y0)) * area.height());
  }
};

// Rounds the raw step up to the next 1, 2, 2.5, 5 or 10 times a power of ten: a range of 100 with
// 6 ticks gives 16.7, which becomes 20. The range must be positive because its logarithm is taken.
double niceStep(double range, int ticks) {
  const double raw = range / std::max(1, ticks);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * mag) return m * mag;
  }
  return 10 * mag;
}

// xTicks: positions and their labels.
void drawAxes(QPainter& p, const Axes& a, const QString& title, const QString& xLabel, const QString& yLabel,
              const std::vector<std::pair<double, QString>>& xTicks) {
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(a.area);
  QFont f = p.font();
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRectF(a.area.left(), a.area.top() - 34, a.area.width(), 24), Qt::AlignCenter, title);
  f.setBold(false);
  p.setFont(f);
  std::vector<double> yTicks;
  if (a.logY) {
    // Starts at the power of ten at or below y0 and keeps the multiples inside the range: from 0.3
    // to 4 the ticks are 0.5, 1 and 2.
    for (double decade = std::pow(10.0, std::floor(std::log10(a.y0))); decade <= a.y1; decade *= 10) {
      for (double m : {1.0, 2.0, 5.0}) {
        if (decade * m >= a.y0 && decade * m <= a.y1) yTicks.push_back(decade * m);
      }
    }
  } else {
    const double ys = niceStep(a.y1 - a.y0, 6);
    // Begins at the first multiple of the step that is not below y0. The small margin keeps the
    // last tick when repeated addition lands a hair above y1.
    for (double y = std::ceil(a.y0 / ys) * ys; y <= a.y1 + 1e-9; y += ys) yTicks.push_back(y);
  }
  for (double y : yTicks) {
    const QPointF pt = a.map(a.x0, y);
    p.setPen(QPen(QColor(220, 220, 220), 1));
    p.drawLine(pt, a.map(a.x1, y));
    p.setPen(Qt::black);
    p.drawText(QRectF(pt.x() - 60, pt.y() - 10, 54, 20), Qt::AlignRight | Qt::AlignVCenter, QString::number(y));
  }
  for (const auto& x : xTicks) {
    const QPointF pt = a.map(x.first, a.y0);
    p.setPen(QPen(QColor(220, 220, 220), 1));
    p.drawLine(pt, a.map(x.first, a.y1));
    p.setPen(Qt::black);
    p.drawText(QRectF(pt.x() - 30, pt.y() + 4, 60, 20), Qt::AlignHCenter | Qt::AlignTop, x.second);
  }
  p.drawText(QRectF(a.area.left(), a.area.bottom() + 24, a.area.width(), 20), Qt::AlignCenter, xLabel);
  // The label is drawn in a turned coordinate system around the middle of the axis; the saved
  // state keeps the turn away from whatever is drawn next.
  p.save();
  p.translate(a.area.left() - 64, a.area.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-a.area.height() / 2, -20, a.area.height(), 20), Qt::AlignCenter, yLabel);
  p.restore();
}

// Left: CPU per shown tile-frame against K per mode. Right: each mode's feed-to-swap latency at
// the largest K, as the share of frames on screen within a given time.
bool drawPlot(const QString& file, const std::vector<Mode>& modes, const std::map<Mode, std::map<int, RunResult>>& res,
              const QString& caption) {
  QImage img(1600, 730, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = p.font();
  font.setPixelSize(15);
  p.setFont(font);

  std::vector<int> ks;
  double cpuMax = 0, latMax = 0;
  for (const auto& mr : res) {
    for (const auto& kr : mr.second) {
      // Gathers every K that any mode has a result for, since a mode that failed may lack some.
      if (std::find(ks.begin(), ks.end(), kr.first) == ks.end()) ks.push_back(kr.first);
      cpuMax = std::max(cpuMax, kr.second.cpuMsPerShown);
    }
  }
  if (ks.empty()) return false;
  std::sort(ks.begin(), ks.end());
  const int kLast = ks.back();
  for (const auto& mr : res) {
    auto it = mr.second.find(kLast);
    // The axis ends near the 99.9th percentile, so one extreme frame does not squeeze the curves;
    // samples beyond it are drawn at the right edge.
    if (it != mr.second.end()) latMax = std::max(latMax, quantile(it->second.swapLatency, 0.999));
  }

  double cpuMin = cpuMax;
  for (const auto& mr : res) {
    for (const auto& kr : mr.second) {
      // Zeros come from runs that showed nothing and have no place on a log scale.
      if (kr.second.cpuMsPerShown > 0) cpuMin = std::min(cpuMin, kr.second.cpuMsPerShown);
    }
  }
  // K evenly spaced, CPU on a log scale: one tile costs ten times what a tile of 49 does.
  auto slot = [&](int k) { return double(std::find(ks.begin(), ks.end(), k) - ks.begin()); };
  // Half a slot is left free on either side of the first and last K, and a factor of 1.3 above and
  // below the data. The lower limits keep the log axis valid even if every value is 0.
  Axes cpu{QRectF(110, 70, 620, 520), -0.5, double(ks.size()) - 0.5, std::max(0.05, cpuMin / 1.3),
           std::max(0.1, cpuMax * 1.3), true};
  std::vector<std::pair<double, QString>> xt;
  for (int k : ks) xt.push_back({slot(k), QString::number(k)});
  drawAxes(p, cpu, "CPU per shown tile-frame (log scale)", "tiles (K)", "CPU ms per shown tile-frame", xt);
  Axes lat{QRectF(920, 70, 620, 520), 0, std::max(10.0, latMax * 1.05), 0, 100};
  std::vector<std::pair<double, QString>> lt;
  const double ls = niceStep(lat.x1, 8);
  for (double x = 0; x <= lat.x1; x += ls) lt.push_back({x, QString::number(x)});
  drawAxes(p, lat, QString("Feed to swap latency, K = %1").arg(kLast), "ms from feedVideoFrame to the swap",
           "% of shown frames on screen", lt);

  int legend = 0;
  for (Mode m : modes) {
    auto mr = res.find(m);
    if (mr == res.end()) continue;
    const QColor c = modeColor(m);
    p.setPen(QPen(c, 2.5));
    p.setBrush(c);
    QPainterPath line;
    bool first = true;
    for (const auto& kr : mr->second) {
      const QPointF pt = cpu.map(slot(kr.first), kr.second.cpuMsPerShown);
      if (first) line.moveTo(pt); else line.lineTo(pt);
      first = false;
      p.drawEllipse(pt, 4, 4);
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(line);
    auto kr = mr->second.find(kLast);
    if (kr != mr->second.end() && !kr->second.swapLatency.empty()) {
      const auto& v = kr->second.swapLatency;
      QPainterPath cdf;
      cdf.moveTo(lat.map(0, 0));
      for (size_t i = 0; i < v.size(); ++i) {
        // Two points per sample make a staircase: with 4 samples the second one runs level at 25%
        // to its latency and then rises to 50%.
        cdf.lineTo(lat.map(std::min(v[i], lat.x1), 100.0 * double(i) / double(v.size())));
        cdf.lineTo(lat.map(std::min(v[i], lat.x1), 100.0 * double(i + 1) / double(v.size())));
      }
      p.drawPath(cdf);
    }
    // One legend for both panels.
    const QPointF at(110 + legend * 150, 660);
    p.drawLine(at, at + QPointF(30, 0));
    p.setPen(Qt::black);
    p.drawText(QRectF(at.x() + 36, at.y() - 10, 110, 20), Qt::AlignLeft | Qt::AlignVCenter, modeName(m));
    ++legend;
  }
  p.setPen(QColor(80, 80, 80));
  p.drawText(QRectF(110, 690, 1430, 24), Qt::AlignLeft | Qt::AlignVCenter, caption);
  // Painting has to be finished before the image is written.
  p.end();
  return img.save(file);
}

// ---- Command line -------------------------------------------------------------------------------

bool parseIntList(const QString& text, std::vector<int>* out) {
  out->clear();
  for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
    // A part is a number or a range with both ends included, so "0-2,5" gives 0, 1, 2, 5. A minus
    // sign in front leaves an empty first piece, which fails to convert, so negative numbers are
    // refused. Repeated values are kept.
    const QStringList range = part.split('-');
    bool ok1 = false, ok2 = true;
    const int a = range[0].toInt(&ok1);
    const int b = range.size() == 2 ? range[1].toInt(&ok2) : a;
    if (!ok1 || !ok2 || range.size() > 2 || b < a || a < 0) return false;
    for (int i = a; i <= b; ++i) out->push_back(i);
  }
  return !out->empty();
}

bool parseSize(const QString& text, QSize* out) {
  // Expects exactly two positive numbers around a small x, as in 640x360.
  const QStringList p = text.split('x');
  bool a = false, b = false;
  if (p.size() != 2) return false;
  *out = QSize(p[0].toInt(&a), p[1].toInt(&b));
  return a && b && out->width() > 0 && out->height() > 0;
}

// 0 to run, 1 after --help, 2 on a bad command line.
int parse(int argc, char** argv, BenchOptions* o) {
  // Options that take no value, and --plot with its own check, are dealt with first. Everything
  // after them consumes the next argument, so in the error branches below the option name is
  // argv[i - 1].
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 1;
    }
    if (a == "--trace") {
      o->trace = true;
      continue;
    }
    if (a == "--no-pacing") {
      o->pacing = false;
      continue;
    }
    if (a == "--plot") {
      if (i + 1 >= argc || !QString::fromLocal8Bit(argv[i + 1]).endsWith(".png", Qt::CaseInsensitive)) {
        std::fprintf(stderr, "wall_bench: --plot needs a file name ending in .png (see --help)\n");
        return 2;
      }
      o->plot = QString::fromLocal8Bit(argv[++i]);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "wall_bench: %s needs a value (see --help)\n", argv[i]);
      return 2;
    }
    const QString v = QString::fromLocal8Bit(argv[++i]);
    bool ok = true;
    if (a == "--tiles") {
      ok = parseIntList(v, &o->tiles) && *std::min_element(o->tiles.begin(), o->tiles.end()) >= 1;
    } else if (a == "--modes") {
      // A given list replaces the default one, and its order becomes the order of the runs and of
      // the table rows.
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
      ok = ok && o->fps >= 1 && o->fps <= 120;
    } else if (a == "--cap") {
      o->cap = v.toInt(&ok);
      ok = ok && o->cap >= 2 && o->cap <= 30;  // what RendererManager::SetFps accepts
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
  // No list is not an error: the process keeps the cores it was started with, for example by
  // taskset.
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  // A pid of 0 means the calling thread, and threads created later inherit its mask.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("wall_bench: sched_setaffinity");
    return false;
  }
  // A value already set by the user wins. It has to be in the environment before the GL driver
  // starts and reads it.
  if (!std::getenv("LP_NUM_THREADS")) setenv("LP_NUM_THREADS", std::to_string(cpus.size()).c_str(), 1);
  return true;
}

}  // namespace

// Exits with 0 on success or after --help, 2 for a bad command line or a failed pinning, and 1 if
// a run or the plot failed.
int main(int argc, char** argv) {
  BenchOptions o;
  const int parsed = parse(argc, argv, &o);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  if (!pin(o.cpus)) return 2;

  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN);
  RendererManager& renderers = RendererManager::Instance();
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
  renderers.SetFps(effectiveCap(o));
  ovk::testseam::setFrameShownProbe(&onFrameShown);
  renderers.SetDelayUpdate(o.pacing);
  renderers.start();

  // Read back from the system rather than taken from the options, so the count is also right when
  // the pinning came from outside.
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  double load[3] = {0, 0, 0};
  // A load of -1 in the output means the system gave none.
  if (getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("wall_bench: %d cores allowed, LP_NUM_THREADS=%s, %dx%d window, %dx%d YUV420P at %d fps, "
              "cap %d fps%s, fill %d, %.1f s per run after %.1f s, %d round(s), load average %.1f at start\n",
              CPU_COUNT(&set), std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)",
              o.window.width(), o.window.height(), o.video.width(), o.video.height(), o.fps, effectiveCap(o),
              o.pacing ? "" : " (pacing off)", o.fill, o.seconds, o.warmup, o.rounds, load[0]);

  std::vector<std::shared_ptr<TxVideoImageBuffer>> frames;
  // A short ring is enough because Pacer wraps around it and gives each feed its own timestamp.
  // Being made here, its pixels are part of every run's memory base.
  for (uint32_t i = 0; i < 8; ++i) {
    ostrel::TestPattern tp;
    tp.uid = 5000;
    tp.frameIndex = i;
    frames.push_back(ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV420P, o.video.width(), o.video.height(), tp));
  }

  // Each mode once, unmeasured: what the first window of a kind loads for good (driver, QML
  // engine, programs, fonts) would otherwise count as the memory of whichever mode runs first.
  {
    BenchOptions prime = o;
    prime.seconds = 0.3;
    prime.warmup = 0.3;
    for (Mode m : o.modes) {
      RunResult r;
      // Result and return value are dropped on purpose: a mode that cannot run fails again in the
      // measured rounds and is counted there.
      runOnce(m, 1, prime, frames, &r);
    }
    TxVideoStatistics::reset();
  }

  int failures = 0;
  std::map<Mode, std::map<int, RunResult>> all;
  for (int k : o.tiles) {
    std::map<Mode, std::vector<RunResult>> runs;
    // The rounds are the outer loop, so a change in the machine's load during the benchmark
    // touches all modes instead of only the one running at that time.
    for (int round = 0; round < o.rounds; ++round) {
      for (Mode m : o.modes) {
        RunResult r;
        TxVideoStatistics::reset();
        if (!runOnce(m, k, o, frames, &r)) {
          ++failures;
        } else {
          // A tile that showed nothing measures nothing: the mode is broken, not slow.
          if (r.fpsMin <= 0) {
            std::fprintf(stderr, "wall_bench: mode %s, K = %d: a tile showed no frame\n", modeName(m), k);
            ++failures;
          }
          runs[m].push_back(r);
        }
        app.dumpAndReset(modeName(m), k);
      }
    }
    std::printf("\nK = %d\n%-8s %8s %8s %9s %8s %7s %11s %6s %10s\n", k, "mode", "fps", "min fps", "delivered",
                "comp/s", "ticks/s", "cpu ms/tf", "cores", "late/ticks");
    std::map<Mode, RunResult> med;
    for (Mode m : o.modes) {
      // A mode that could not run has no row, and leaving it out of med also drops it from the
      // ratios and the second table.
      if (runs[m].empty()) continue;
      const RunResult r = medianOf(runs[m]);
      med[m] = r;
      std::printf("%-8s %8.1f %8.1f %9.1f %8.1f %7.1f %11.3f %6.2f %4.0f/%-4.0f worst %.1f ms\n", modeName(m),
                  r.fpsMean, r.fpsMin, r.delivered, r.compositions, r.ticks, r.cpuMsPerShown, r.busyCores,
                  r.lateTicks, r.timerTicks, r.worstLateMs);
    }
    auto ratio = [&](Mode a, Mode b, const char* label) {
      // No ratio is printed when either mode is missing or the divisor is 0, which happens if that
      // mode showed no frame.
      if (!med.count(a) || !med.count(b) || med[b].cpuMsPerShown <= 0) return;
      std::printf("ratio %-14s %.2f\n", label, med[a].cpuMsPerShown / med[b].cpuMsPerShown);
    };
    ratio(Mode::Widgets, Mode::Naive, "widgets/naive");
    ratio(Mode::Qml, Mode::Floor, "qml/floor");
    ratio(Mode::Native, Mode::Floor, "native/floor");
    ratio(Mode::Blank, Mode::Naive, "blank/naive");
    std::printf("%-8s %27s %27s %16s %6s %5s %14s\n", "", "feed->draw ms p50/95/99/max",
                "feed->swap ms p50/95/99/max", "once/more/never%", "sd ms", "step", "rss MB /tile");
    for (Mode m : o.modes) {
      if (!med.count(m)) continue;
      const RunResult& r = med[m];
      const auto& d = r.drawLatency;
      const auto& w = r.swapLatency;
      std::printf("%-8s %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %5.1f/%4.1f/%4.1f %6.2f %4.0f%% %6.1f %5.2f\n",
                  modeName(m), quantile(d, 0.5), quantile(d, 0.95), quantile(d, 0.99), quantile(d, 1.0),
                  quantile(w, 0.5), quantile(w, 0.95), quantile(w, 0.99), quantile(w, 1.0), 100 * r.once,
                  100 * r.more, 100 * r.never, r.intervalSdMs, 100 * r.evenSteps, r.rssHeldMb, r.rssHeldMb / k);
    }
    std::printf("median stages, ms (feed -> counted by the target -> end of draw):");
    for (Mode m : o.modes) {
      if (med.count(m)) std::printf(" %s %.1f + %.1f", modeName(m), med[m].fedToNotedMs, med[m].notedToDrawMs);
    }
    std::printf("\n");
    auto latencyBar = [&](Mode a) {
      if (!med.count(a) || !med.count(Mode::Naive)) return;
      std::printf("p99 feed->draw %-8s - naive: %5.1f ms\n", modeName(a),
                  quantile(med[a].drawLatency, 0.99) - quantile(med[Mode::Naive].drawLatency, 0.99));
    };
    for (Mode m : {Mode::Widgets, Mode::Qml, Mode::Native}) latencyBar(m);
    // Kept across the values of K for the memory slope and the plot below.
    for (const auto& mr : med) all[mr.first][k] = mr.second;
    std::fflush(stdout);
  }
  // What one more tile holds, from the smallest and the largest K: the window's own buffers and
  // the mode's fixed costs drop out.
  if (o.tiles.size() > 1) {
    const int k0 = *std::min_element(o.tiles.begin(), o.tiles.end());
    const int k1 = *std::max_element(o.tiles.begin(), o.tiles.end());
    if (k1 > k0) {
      std::printf("\nrss MB per added tile (K = %d to %d):", k0, k1);
      for (Mode m : o.modes) {
        if (!all[m].count(k0) || !all[m].count(k1)) continue;
        // The slope between the two ends: 40 MB held with 1 tile and 136 MB with 49 give 96 / 48 =
        // 2 MB per tile.
        std::printf(" %s %.2f", modeName(m), (all[m][k1].rssHeldMb - all[m][k0].rssHeldMb) / (k1 - k0));
      }
      std::printf("\n");
    }
  }
  renderers.stop();
  ovk::testseam::setFrameShownProbe(nullptr);
  if (!o.plot.isEmpty()) {
    const QString caption =
        QString("wall_bench: %1 cores (%2), %3x%4 YUV420P at %5 fps, %6x%7 window, load average %8 at start")
            .arg(CPU_COUNT(&set))
            .arg(o.cpus.empty() ? QString("not pinned") : QString("pinned"))
            .arg(o.video.width())
            .arg(o.video.height())
            .arg(o.fps)
            .arg(o.window.width())
            .arg(o.window.height())
            .arg(load[0], 0, 'f', 1);
    if (!drawPlot(o.plot, o.modes, all, caption)) {
      std::fprintf(stderr, "wall_bench: cannot write the plot to %s\n", qPrintable(o.plot));
      // A plot that was asked for but not written makes the exit status 1, although the tables
      // have been printed.
      ++failures;
    } else {
      std::printf("\nplot written to %s\n", qPrintable(o.plot));
    }
  }
  return failures ? 1 : 0;
}
