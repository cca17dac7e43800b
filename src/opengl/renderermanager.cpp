#include "renderermanager.h"
#include "qtlogcategories.h"

#include "ovktestseam.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QOperatingSystemVersion>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSaveFile>
#include <QSettings>
#include <QSurfaceFormat>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <qqml.h>

#include <orkabasekits/bxfunctions.h>
#include <ostrel/txsurfaceinterop.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "inithwsurface.h"
#include "logging.h"
#include "threadcheck.h"
#include "videorenderitem.h"

namespace {

constexpr size_t kListCapacity = 32;
// Beyond this many parked entries a duplicate is refused instead of appended.
constexpr size_t kDuplicateCheckFrom = 24;

std::atomic<ovk::testseam::PacingClock> g_pacingClock{nullptr};
std::atomic<GlobalObject*> g_globalObject{nullptr};
// Written and read during the start-up only.
std::optional<QOperatingSystemVersion> g_osVersionOverride;
std::atomic<ovk::testseam::RepaintProbe> g_repaintProbe{nullptr};

int64_t pacingNowMs() {
  const auto clock = g_pacingClock.load(std::memory_order_acquire);
  return clock ? clock() : ostrel::wallMs();
}

// Spacing since the last flush; the narrowing to 32 bits is deliberate (a huge gap still flushes,
// a clock that went backwards gives a negative value and flushes too).
int elapsedSince(int64_t now, int64_t last) { return static_cast<int>(static_cast<uint32_t>(now - last)); }

template <typename T>
bool livesHere(const T* target) {
  return target->thread() == QThread::currentThread();
}

// `target` lives in the calling thread.
template <typename T>
void repaintHere(T* target) {
  if (const auto probe = g_repaintProbe.load(std::memory_order_acquire)) probe(target);
  target->update();
}

// On the manager's thread, for an object that is alive. Objects of other threads are handed to their
// own thread; the guard skips one destroyed before the call arrives.
template <typename T>
void repaintOnOwnThread(T* target) {
  if (livesHere(target)) {
    repaintHere(target);
    return;
  }
  QPointer<T> guard(target);
  QMetaObject::invokeMethod(
      target, [guard] {
        if (guard) repaintHere(guard.data());
      },
      Qt::QueuedConnection);
}

template <typename T>
void repaintAll(std::vector<QPointer<T>>& list) {
  for (const QPointer<T>& entry : list) {
    if (entry) repaintOnOwnThread(entry.data());
  }
  list.clear();
}

template <typename T>
void eraseAll(std::vector<QPointer<T>>& list, const T* target) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [target](const QPointer<T>& entry) { return entry.data() == target; }),
             list.end());
}

// Identity only: the pointer is compared, never followed.
bool containsRaw(const std::vector<const QQuickItem*>& list, const QQuickItem* target) {
  return std::find(list.begin(), list.end(), target) != list.end();
}

template <typename T>
bool containsEntry(const std::vector<QPointer<T>>& list, const T* target) {
  return std::any_of(list.begin(), list.end(),
                     [target](const QPointer<T>& entry) { return entry.data() == target; });
}

// --- Start-up settings ---------------------------------------------------------------------------

constexpr char kSettingsFile[] = "render.ini";
constexpr char kNoGlesFile[] = ".gl.nogles";
constexpr char kGroup[] = "general";
constexpr char kRenderTypeName[] = "rendertype";
constexpr char kDelayUpdateName[] = "delayupdate";
constexpr int kDefaultRenderType = RendererManager::RenderOpenGL;
constexpr int kDefaultDelayUpdate = 0;
// A settings file beyond this size is not a settings file.
constexpr qint64 kMaxSettingsBytes = 1 << 20;

// Each kind of trouble with the settings is reported once per process, although both settings are
// read from the file.
enum SettingsNotice : unsigned {
  kNoticeUnreadable = 1u << 0,
  kNoticeNotIni = 1u << 1,
  kNoticeWriteFailed = 1u << 2,
  kNoticeTopLevelKeys = 1u << 3,
  kNoticeRenderTypeNotANumber = 1u << 4,
  kNoticeDelayUpdateNotANumber = 1u << 5,
  kNoticeLinkOutside = 1u << 6,
};
std::atomic<unsigned> g_settingsNotices{0};

bool firstNotice(SettingsNotice notice) {
  return (g_settingsNotices.fetch_or(notice) & notice) == 0;
}

QString inCurrentDirectory(const char* name) { return QDir::current().absoluteFilePath(QString::fromLatin1(name)); }

struct SettingsTrouble {
  SettingsNotice kind;
  QString why;
};

// What is in the settings file: nothing (no file), its bytes, or why it cannot be used.
struct SettingsFile {
  bool exists = false;
  QByteArray bytes;
  std::optional<SettingsTrouble> trouble;
};

// Reads the file without ever blocking (a FIFO, a device behind a link) and never more than the
// size limit (a link to an endless device): only a regular file is opened, and it is opened
// non-blocking.
SettingsFile readSettingsFile(const QString& path) {
  SettingsFile file;
  const auto refuse = [&file](SettingsNotice kind, const QString& why) {
    file.trouble = SettingsTrouble{kind, why};
    return file;
  };
#ifdef Q_OS_UNIX
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) {
    if (errno == ENOENT) return file;  // no file (or a link to nothing): the defaults, and it is created
    return refuse(kNoticeUnreadable, QString("it cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
  file.exists = true;
  if (S_ISDIR(st.st_mode)) return refuse(kNoticeUnreadable, "it is a directory");
  if (!S_ISREG(st.st_mode)) return refuse(kNoticeNotIni, "it is not a regular file");
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return refuse(kNoticeUnreadable, QString("it cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kNoticeNotIni, "it is not a regular file");
  QByteArray bytes(static_cast<int>(kMaxSettingsBytes + 1), Qt::Uninitialized);
  qint64 got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return refuse(kNoticeUnreadable, QString("it cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (n == 0) break;
    got += n;
  }
  bytes.resize(static_cast<int>(got));
#else
  const QFileInfo info(path);
  if (!info.exists()) return file;
  file.exists = true;
  if (info.isDir()) return refuse(kNoticeUnreadable, "it is a directory");
  if (!info.isFile()) return refuse(kNoticeNotIni, "it is not a regular file");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return refuse(kNoticeUnreadable, QString("it cannot be read (%1)").arg(f.errorString()));
  const QByteArray bytes = f.read(kMaxSettingsBytes + 1);
#endif
  if (bytes.size() > kMaxSettingsBytes) return refuse(kNoticeNotIni, "it is larger than 1 MiB");
  if (bytes.contains('\0')) return refuse(kNoticeNotIni, "it holds NUL bytes");
  file.bytes = bytes;
  return file;
}

// One setting as the file holds it: present or not, its value as read, and the key it is stored
// under (Windows reads the groups of INI files without regard to case; QSettings elsewhere writes
// group "general" as section [%General] and reads that back as "General", so keys are looked up the
// Windows way).
struct SettingRead {
  bool present = false;
  int value = 0;
};

SettingRead readOne(QSettings& settings, const char* name, int fallback, SettingsNotice notANumber) {
  const QString wanted = QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(name));
  SettingRead read{false, fallback};
  bool topLevel = false;
  QString stored;
  for (const QString& k : settings.allKeys()) {
    if (k.compare(wanted, Qt::CaseInsensitive) == 0) stored = k;
    if (k.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) topLevel = true;
  }
  if (topLevel && firstNotice(kNoticeTopLevelKeys)) {
    qCWarning(ovkStartup, "%s: keys of section [General] are top-level keys and are not read; the settings belong "
             "in section [%%General]", kSettingsFile);
  }
  if (stored.isEmpty()) return read;
  read.present = true;
  const QVariant raw = settings.value(stored);
  // A value with a comma reads as a list; any other as text.
  const QString text = raw.type() == QVariant::StringList ? raw.toStringList().join(',') : raw.toString();
  bool number = false;
  read.value = raw.type() == QVariant::StringList ? 0 : text.toInt(&number, 10);
  if (!number) {
    read.value = 0;
    bool integer = false;
    text.toLongLong(&integer, 10);
    if (firstNotice(notANumber)) {
      qCWarning(ovkStartup, "%s: %s/%s=\"%s\" is %s; read as 0", kSettingsFile, kGroup, name, qPrintable(text),
               integer ? "out of range" : "not a number");
    }
  }
  return read;
}

// The file's text with `lines` added to its section [%General] (the last one, after its last
// key), or to a new section at its end; everything else stays as it was, comments included.
QByteArray withLinesAdded(const QByteArray& original, const QList<QByteArray>& lines) {
  const QByteArray eol = original.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
  static const QByteArray bom("\xEF\xBB\xBF");
  const int bodyStart = original.startsWith(bom) ? bom.size() : 0;
  // Line starts, and where the section's last key line ends.
  int insertAt = -1;
  bool inSection = false;
  for (int pos = bodyStart; pos < original.size();) {
    int end = original.indexOf('\n', pos);
    const int next = end < 0 ? original.size() : end + 1;
    if (end < 0) end = original.size();
    const QByteArray line = original.mid(pos, end - pos).trimmed();
    if (line.startsWith('[')) {
      const int close = line.indexOf(']');
      const QByteArray section = line.mid(1, close < 0 ? -1 : close - 1).trimmed();
      inSection = section.compare(QByteArray("%") + kGroup, Qt::CaseInsensitive) == 0;
      if (inSection) insertAt = next;
    } else if (inSection && !line.isEmpty() && !line.startsWith(';')) {
      insertAt = next;
    }
    pos = next;
  }
  QByteArray added;
  for (const QByteArray& l : lines) added += l + eol;
  QByteArray text = original;
  if (insertAt >= 0) {
    // The key line may be the last one, without its end of line.
    if (insertAt == text.size() && !text.endsWith('\n')) {
      text += eol;
      insertAt = text.size();
    }
    text.insert(insertAt, added);
    return text;
  }
  if (!text.isEmpty() && !text.endsWith('\n')) text += eol;
  return text + "[%General]" + eol + added;
}

// Where a write to `path` would land, when that is outside the current directory (a link out of it).
std::optional<QString> linkedOutside(const QString& path) {
  QFileInfo info(path);
  if (!info.isSymLink()) return std::nullopt;
  // Followed to its end, whether or not the end exists.
  for (int depth = 0; info.isSymLink() && depth < 64; ++depth) info.setFile(info.symLinkTarget());
  const QString currentDir = QDir::current().canonicalPath();
  const QString targetDir = QFileInfo(info.absolutePath()).canonicalFilePath();
  if (info.isSymLink() || targetDir.isEmpty() || targetDir != currentDir) return info.absoluteFilePath();
  return std::nullopt;
}

void writeMissingSettings(const QString& path, const SettingsFile& file, const QList<QByteArray>& lines) {
  if (const auto outside = linkedOutside(path)) {
    if (firstNotice(kNoticeLinkOutside)) {
      qCWarning(ovkStartup, "%s: it is a link to %s, outside %s; the settings in use are not written back there",
               kSettingsFile, qPrintable(*outside), qPrintable(QDir::currentPath()));
    }
    return;
  }
  QSaveFile out(path);
  QString why;
  if (!out.open(QIODevice::WriteOnly)) {
    why = out.errorString();
  } else {
    out.write(withLinesAdded(file.bytes, lines));
    if (!out.commit()) why = out.errorString();
  }
  if (!why.isEmpty() && firstNotice(kNoticeWriteFailed)) {
    qCWarning(ovkStartup, "%s: cannot write the settings in use back to %s (%s); start-up goes on with them",
             kSettingsFile, qPrintable(QDir::currentPath()), qPrintable(why));
  }
}

struct StartupSettings {
  int renderType = kDefaultRenderType;
  int delayUpdate = kDefaultDelayUpdate;
};

// Both settings, read in one go. A file that cannot be used leaves the defaults and is left as it
// is; a file that parsed gets the keys it lacks (only those) with the values in use.
StartupSettings readStartupSettings() {
  const QString path = inCurrentDirectory(kSettingsFile);
  StartupSettings result;
  const SettingsFile file = readSettingsFile(path);
  const auto unusable = [&](const SettingsTrouble& trouble) {
    if (firstNotice(trouble.kind)) {
      qCWarning(ovkStartup, "%s: %s in %s; using rendertype %d and delayupdate %d, the file is left as it is",
               kSettingsFile, qPrintable(trouble.why), qPrintable(QDir::currentPath()),
               kDefaultRenderType, kDefaultDelayUpdate);
    }
    return StartupSettings{};
  };
  if (file.trouble) return unusable(*file.trouble);
  QList<QByteArray> missing;
  if (file.exists) {
    // Parsed by QSettings itself, from a private copy of the bytes just read: QSettings keeps what
    // it parsed of a file for the whole process (a second look at the same file would see no
    // error), and it takes a UTF-8 byte-order mark for a line it cannot parse while reading the
    // rest as if the mark were not there. It reads sections lazily: allKeys() makes it read them
    // all, so a line it cannot take shows in status(). Nothing is set, so it never writes.
    static const QByteArray bom("\xEF\xBB\xBF");
    QTemporaryFile copy(QDir(QDir::tempPath()).absoluteFilePath("render.ini.XXXXXX"));
    if (!copy.open() || copy.write(file.bytes.startsWith(bom) ? file.bytes.mid(bom.size()) : file.bytes) < 0 ||
        !copy.flush()) {
      return unusable({kNoticeUnreadable, QString("it cannot be checked (%1)").arg(copy.errorString())});
    }
    copy.close();
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    settings.allKeys();
    if (settings.status() == QSettings::FormatError) {
      return unusable({kNoticeNotIni, "it cannot be parsed as INI (a line is neither [section], key=value nor a ; comment)"});
    }
    if (settings.status() != QSettings::NoError) {
      return unusable({kNoticeUnreadable, "it cannot be read"});
    }
    const SettingRead type = readOne(settings, kRenderTypeName, kDefaultRenderType, kNoticeRenderTypeNotANumber);
    const SettingRead delay = readOne(settings, kDelayUpdateName, kDefaultDelayUpdate, kNoticeDelayUpdateNotANumber);
    result.renderType = type.value;
    result.delayUpdate = delay.value;
    if (!type.present) missing << QByteArray(kRenderTypeName) + '=' + QByteArray::number(type.value);
    if (!delay.present) missing << QByteArray(kDelayUpdateName) + '=' + QByteArray::number(delay.value);
  } else {
    missing << QByteArray(kRenderTypeName) + '=' + QByteArray::number(kDefaultRenderType)
            << QByteArray(kDelayUpdateName) + '=' + QByteArray::number(kDefaultDelayUpdate);
  }
  if (!missing.isEmpty()) writeMissingSettings(path, file, missing);
  return result;
}

bool isWindows7OrOlder() {
  const QOperatingSystemVersion os =
      g_osVersionOverride ? *g_osVersionOverride : QOperatingSystemVersion::current();
  return os.type() == QOperatingSystemVersion::Windows7.type() && os <= QOperatingSystemVersion::Windows7;
}

// The hardware-surface bootstrap of the start-up.
void installSurfaceInterop(bool openGLRenderType, bool gles) {
  if (openGLRenderType) {
    init_hw_surface_for_os::init(gles);
    return;
  }
  init_hw_surface_for_os::init_for_win(true);
  setSupportHardwareSurfaceOutput(true);
}

}  // namespace

// Receives what other threads post to the manager. Posted by slot name, so the whole queued call is
// made and freed inside Qt.
class RendererManagerRelay : public QObject {
  Q_OBJECT
 public:
  RendererManagerRelay(std::function<void()> drain, std::function<void()> arm, QObject* parent)
      : QObject(parent), drain_(std::move(drain)), arm_(std::move(arm)) {}

 public slots:
  void drain() { drain_(); }
  void armFlushTimer() { arm_(); }

 private:
  const std::function<void()> drain_;
  const std::function<void()> arm_;
};

namespace ovk {
namespace testseam {
void setPacingClock(PacingClock clock) { g_pacingClock.store(clock, std::memory_order_release); }
void setRepaintProbe(RepaintProbe probe) { g_repaintProbe.store(probe, std::memory_order_release); }
void setOperatingSystemVersion(const QOperatingSystemVersion* version) {
  if (version)
    g_osVersionOverride = *version;
  else
    g_osVersionOverride.reset();
}
GlobalObject* globalObject() { return g_globalObject.load(); }
}  // namespace testseam
}  // namespace ovk

GlobalObject::GlobalObject(QObject* parent) : QObject(parent) {}

void GlobalObject::setUseOpenGL(bool use_open_gl) {
  use_open_gl_ = use_open_gl;
  emit useOpenGLChanged(use_open_gl);
}

RendererManager& RendererManager::Instance() {
  static RendererManager instance;
  return instance;
}

RendererManager::RendererManager()
    : global_object_(new GlobalObject),
      flush_timer_(new QTimer(this)),
      relay_(new RendererManagerRelay([this] { drainForwarded(); },
                                      [this] {
                                        std::lock_guard<std::mutex> lock(mutex_);
                                        startFlushTimerLocked();
                                      },
                                      this)) {
  pending_items_.reserve(kListCapacity);
  pending_widgets_.reserve(kListCapacity);
  period_items_.reserve(kListCapacity);
  forwarded_items_.reserve(kListCapacity);
  forwarded_widgets_.reserve(kListCapacity);
  flush_timer_->setSingleShot(true);
  flush_timer_->setTimerType(Qt::PreciseTimer);
  connect(flush_timer_, &QTimer::timeout, this, [this] { onFlushTimer(); });
  g_globalObject = global_object_;
  // First used by a renderer asking for a repaint on the dispatch thread, the manager would live in
  // a thread that ends: its flushes and forwarded repaints would never run. It belongs where the
  // items and widgets live.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (thread() != app->thread()) {
      moveToThread(app->thread());
      global_object_->moveToThread(app->thread());
    }
  }
}

RendererManager::~RendererManager() {
  g_globalObject = nullptr;
  running_ = false;
  releaseUpdateThread();
  delete global_object_;
}

bool RendererManager::SetFps(int fps) {
  if (fps > max_fps_ || fps < min_fps_) return false;
  fps_ = fps;
  min_duration_ = 1000 / fps;
  return true;
}

int RendererManager::GetFps() const { return fps_; }
bool RendererManager::IsDelayUpdate() const { return delay_update_; }
void RendererManager::SetDelayUpdate(bool delay) { delay_update_ = delay; }

bool RendererManager::onManagerThread() const { return thread() == QThread::currentThread(); }

template <typename T>
void RendererManager::repaintFromAnyThread(T* target) {
  if (livesHere(target)) {
    repaintHere(target);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  forwardLocked(target);
}

void RendererManager::forwardLocked(QQuickItem* item) {
  forwarded_items_.emplace_back(item);
  postDrainLocked();
}

void RendererManager::forwardLocked(QWidget* widget) {
  forwarded_widgets_.emplace_back(widget);
  postDrainLocked();
}

void RendererManager::Update(QQuickItem* item, int /*type*/) {
  if (!item) return;
  if (!delay_update_) {
    last_update_time_ = pacingNowMs();
    repaintFromAnyThread(item);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = pacingNowMs();
  const int64_t last = last_update_time_;
  const int diff = elapsedSince(now, last);
  if (diff > min_duration_ || diff < 0) {
    flushItemsLocked(now);
    repaintItemLocked(item);
    return;
  }
  // The spacing is kept per item: the other targets of a tick, asking right after the first one,
  // are not held back a whole period (their next frames would replace the ones they wait with).
  if (!containsRaw(period_items_, item)) {
    repaintItemLocked(item);
    return;
  }
  if (pending_items_.size() > kDuplicateCheckFrom && containsEntry(pending_items_, item)) {
    LOGFMTI("block update items. size:%ld. fps:%d,min_duration_:%d.current:%lld,last:%lld,diff:%d",
            static_cast<long>(pending_items_.size()), fps_.load(), min_duration_.load(),
            static_cast<long long>(now), static_cast<long long>(last), diff);
  } else {
    pending_items_.emplace_back(item);
  }
  armFlushTimerLocked();
}

void RendererManager::repaintItemLocked(QQuickItem* item) {
  period_items_.push_back(item);
  if (livesHere(item))
    repaintHere(item);
  else
    forwardLocked(item);
}

void RendererManager::flushItemsLocked(int64_t now) {
  // Periods follow each other on a fixed schedule, so a period that opened late does not push the
  // next one later: the flush rate is the cap even with integer milliseconds and jittery callers.
  const int64_t last = last_update_time_;
  const int diff = elapsedSince(now, last);
  const int minDuration = min_duration_;
  last_update_time_ = (diff > minDuration && diff < 2 * minDuration) ? last + minDuration : now;
  period_items_.clear();
  for (const QPointer<QQuickItem>& entry : pending_items_) {
    if (entry) period_items_.push_back(entry.data());
  }
  if (onManagerThread()) {
    repaintAll(pending_items_);
    return;
  }
  // Parked objects may be destroyed on their thread at any moment; only their thread may look at them.
  if (pending_items_.empty()) return;
  forwarded_items_.insert(forwarded_items_.end(), pending_items_.begin(), pending_items_.end());
  pending_items_.clear();
  postDrainLocked();
}

void RendererManager::armFlushTimerLocked() {
  if (flush_armed_) return;
  flush_armed_ = true;
  if (onManagerThread()) {
    startFlushTimerLocked();
    return;
  }
  QMetaObject::invokeMethod(relay_, "armFlushTimer", Qt::QueuedConnection);
}

// The timer is due when the next flush would be allowed, which is at most min_duration_ after the
// oldest parked request.
void RendererManager::startFlushTimerLocked() {
  const int minDuration = min_duration_;
  const int diff = elapsedSince(pacingNowMs(), last_update_time_);
  const int wait = (diff > minDuration || diff < 0) ? 0 : minDuration - diff + 1;
  flush_timer_->start(wait);
}

void RendererManager::onFlushTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_items_.empty()) {
    flush_armed_ = false;
    return;
  }
  const int64_t now = pacingNowMs();
  const int diff = elapsedSince(now, last_update_time_);
  if (diff > min_duration_ || diff < 0) {
    flush_armed_ = false;
    flushItemsLocked(now);
    return;
  }
  // A flush happened meanwhile, or the clock has not advanced as far as the timer did.
  startFlushTimerLocked();
}

void RendererManager::postDrainLocked() {
  if (drain_posted_) return;
  drain_posted_ = true;
  QMetaObject::invokeMethod(relay_, "drain", Qt::QueuedConnection);
}

void RendererManager::drainForwarded() {
  std::lock_guard<std::mutex> lock(mutex_);
  drain_posted_ = false;
  repaintAll(forwarded_items_);
  repaintAll(forwarded_widgets_);
}

void RendererManager::Update(QWidget* widget, int /*type*/) {
  if (!widget) return;
  if (!delay_update_) {
    last_update_time_ = pacingNowMs();
    repaintFromAnyThread(widget);
    return;
  }
  if (!running_) {
    repaintFromAnyThread(widget);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!containsEntry(pending_widgets_, widget)) pending_widgets_.emplace_back(widget);
}

void RendererManager::Remove(QQuickItem* item) {
  if (!item) return;
  std::lock_guard<std::mutex> lock(mutex_);
  eraseAll(pending_items_, item);
  eraseAll(forwarded_items_, item);
  period_items_.erase(std::remove(period_items_.begin(), period_items_.end(), item), period_items_.end());
}

void RendererManager::Remove(QWidget* widget) {
  if (!widget) return;
  std::lock_guard<std::mutex> lock(mutex_);
  eraseAll(pending_widgets_, widget);
  eraseAll(forwarded_widgets_, widget);
}

void RendererManager::doBatchUpdate() {
  if (!onManagerThread()) {
    QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
    return;
  }
  OVK_DCHECK_ON_THREAD_OF(this);
  std::lock_guard<std::mutex> lock(mutex_);
  repaintAll(pending_widgets_);
}

void RendererManager::start() {
  OVK_DCHECK_ON_THREAD_OF(this);
  if (running_.exchange(true)) return;
  releaseUpdateThread();
  update_thread_ = std::make_unique<std::thread>(&RendererManager::processBatchUpdate, this);
}

void RendererManager::stop() {
  if (!running_.exchange(false)) return;
  releaseUpdateThread();
  // Widgets collected since the last pass would otherwise wait until the next start().
  QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
}

void RendererManager::processBatchUpdate() {
  while (running_) {
    QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
    BxFunctions::msleep(static_cast<unsigned long long>(min_duration_.load()));
  }
}

void RendererManager::releaseUpdateThread() {
  if (update_thread_ && update_thread_->joinable()) {
    // Joining itself would raise a deadlock error; the thread is on its way out anyway.
    if (update_thread_->get_id() == std::this_thread::get_id())
      update_thread_->detach();
    else
      update_thread_->join();
  }
  update_thread_.reset();
}

void RendererManager::onPaint() { last_paint_time_ = pacingNowMs(); }

void RendererManager::SetContextObject(QQmlContext* context) {
  OVK_DCHECK_ON_THREAD_OF(this);
  if (context) context->setContextObject(global_object_);
}

// --- Start-up -------------------------------------------------------------------------------------

void RendererManager::Initialize(RenderType& type, int glMajorVersion, OpenGLType glType) {
  min_duration_ = 1000 / default_fps_;
  const bool delaySetting = GetDelayUpdate();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_items_.reserve(kListCapacity);
    pending_widgets_.reserve(kListCapacity);
  }
  // Any value may come from the file; it stays an integer until it is one of the known types.
  int configured = GetRenderType();
  delay_update_ = true;
  qCInfo(ovkStartup, "delay_update_:%d, RendererManager set fps:%d, min_duration:%d\n", delay_update_.load() ? 1 : 0,
        fps_.load(), min_duration_.load());
  if (configured == RenderD3D11 && isWindows7OrOlder()) configured = RenderOpenGL;
  type = static_cast<RenderType>(configured);

  if (configured == RenderOpenGL) {
    const QFileInfo marker(inCurrentDirectory(kNoGlesFile));
    bool nogles = marker.exists() && marker.size() >= 1;
    if (glType == OpenGLDesktop) nogles = true;
    if (nogles) QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL, true);
    nogles_ = nogles;
    installSurfaceInterop(/*openGLRenderType=*/true, /*gles=*/!nogles);
    return;
  }

  SetupRenderContext(type, glMajorVersion);
  installSurfaceInterop(/*openGLRenderType=*/false, /*gles=*/true);
  qmlRegisterType<VideoRenderItem>("QmlOpenglItem", 1, 0, "QmlOpenglItem");
  delay_update_ = delaySetting;
  global_object_->setUseOpenGL(configured != RenderD3D11);
}

// Each reads the whole file; the file never changes between the two reads of a start-up unless
// the first one added what it lacked.
int RendererManager::GetRenderType() { return readStartupSettings().renderType; }

bool RendererManager::GetDelayUpdate() { return readStartupSettings().delayUpdate != 0; }

void RendererManager::SetupRenderContext(RenderType type, int glMajorVersion) {
  qunsetenv("QT_OPENGL");
  qunsetenv("QT_ANGLE_PLATFORM");
  qunsetenv("QT_D3DCREATE_MULTITHREADED");
  if (type == RenderAngle) {
    qputenv("ANGLE_ENABLE_DEBUG_MARKERS", "1");
    qputenv("QT_OPENGL", "angle");
    qputenv("QT_ANGLE_PLATFORM", "d3d11");
    qputenv("QT_D3DCREATE_MULTITHREADED", "1");
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    if (glMajorVersion == 2 || glMajorVersion == 3) format.setMajorVersion(glMajorVersion);
    QSurfaceFormat::setDefaultFormat(format);
  } else if (type == RenderD3D11) {
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Direct3D11Rhi);
  }
}

void RendererManager::EnableRendererDebug(bool on) {
  if (!on) return;
  qputenv("QSG_RHI_DEBUG_LAYER", "1");
  qputenv("QSG_RHI_PROFILE", "1");
  qputenv("QSG_RENDER_TIMING", "1");
}

#include "renderermanager.moc"
