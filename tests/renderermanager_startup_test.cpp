// The renderer manager's start-up, one case per fresh process: "render.ini" and ".gl.nogles" in a
// temporary current directory, the arguments, the Windows version seam, and what the start-up then
// settled on (render type, desktop OpenGL, pacing, useOpenGL, environment, the QML element), and
// what it left of the file. Bad files of every kind (not regular, unparsable, links, no rights)
// end the start-up on a sound render type with one warning; one that would block it for good (a
// FIFO) is ended by the suite's time-out, so the wait here has no limit of its own.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Outcome {
  // What the child printed as key=value lines; its log lines are kept apart because their key
  // repeats.
  QMap<QString, QString> values;
  QStringList log;
  // Stays -1 when the child can't be started, runs out of time or crashes, so a test that expects
  // 0 fails in each of these.
  int exitCode = -1;
  QString stderrText;
  // Counts lines, not occurrences: a line that holds the part twice counts once.
  int logCount(const QString& part) const {
    int n = 0;
    for (const QString& line : log) n += line.contains(part);
    return n;
  }
};

enum class Access { Normal, UnreadableFile, ReadOnlyFile, ReadOnlyDirectory };
// What "render.ini" is besides a plain file of `ini`'s bytes.
enum class Kind { Plain, Fifo, LinkToEndlessDevice, LinkOutOfTheDirectory, LinkInTheDirectory };

struct Case {
  const char* name;
  std::optional<QByteArray> ini;     // render.ini's bytes; nullopt: no file
  std::optional<QByteArray> nogles;  // .gl.nogles's bytes; nullopt: no file
  int type = 4;
  int glMajor = 2;
  int glType = 0;
  const char* os = nullptr;
  Access access = Access::Normal;
  Kind kind = Kind::Plain;  // for the links, `ini` is the bytes of the file linked to
  // Expected.
  int typeOut = 4;
  bool noglesOut = false;
  bool delay = true;
  // The underscore keeps the name clear of Qt's signals macro.
  const char* signals_ = "";  // useOpenGLChanged arguments in order
  const char* qmlItem = "none";
  std::vector<const char*> iniHolds;  // lines the file holds afterwards
  bool iniUnchanged = false;
  // Matched as a part of the log line, so a row can stop before the path or the system's reason.
  // With nullptr, no warning about render.ini may appear at all.
  const char* warning = nullptr;      // a warning the start-up gives, exactly once
  const char* qtOpenGL = nullptr;     // QT_OPENGL afterwards; nullptr: not checked
  bool iniIsDirectory = false;
  bool oneSection = false;           // the file ends with a single [%General] section
  int defaultMajor = 2;
};

Outcome runStartup(const Case& c, const QString& dir) {
  QStringList args{QString::number(c.type), QString::number(c.glMajor), QString::number(c.glType)};
  if (c.os) args << "--os" << c.os;
  if (c.access != Access::Normal) args << "--drop-root";
  QProcess p;
  p.setWorkingDirectory(dir);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // Left over from an earlier start-up of the caller: the start-up decides it afresh.
  env.insert("QT_OPENGL", "desktop");
  env.remove("QT_ANGLE_PLATFORM");
  env.remove("QT_D3DCREATE_MULTITHREADED");
  env.remove("ANGLE_ENABLE_DEBUG_MARKERS");
  p.setProcessEnvironment(env);
  p.start(STARTUP_CHILD_PATH, args);
  Outcome out;
  if (!p.waitForFinished(-1)) return out;
  out.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  out.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
  for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n')) {
    const int eq = line.indexOf('=');
    if (eq <= 0) continue;
    const QString key = line.left(eq);
    if (key == "log")
      out.log << line.mid(eq + 1);
    else
      out.values[key] = line.mid(eq + 1);
  }
  return out;
}

// GoogleTest finds this by argument type and prints the row's name instead of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartupTable : public ::testing::TestWithParam<Case> {};

TEST_P(StartupTable, SettlesAsTheSettingsSay) {
  const Case& c = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.path();
  // The unprivileged user must reach the directory; only the directory's own mode keeps it out.
  ASSERT_EQ(::chmod(qPrintable(dir), 0755), 0);
  const QString iniPath = dir + "/render.ini";
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  QString written = iniPath;  // the file whose bytes are checked afterwards
  if (c.kind == Kind::LinkOutOfTheDirectory) written = elsewhere.path() + "/render.ini";
  if (c.kind == Kind::LinkInTheDirectory) written = dir + "/settings.ini";
  if (c.ini) {
    QFile f(written);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*c.ini);
  }
  if (written != iniPath) {
    ASSERT_TRUE(QFile::link(written, iniPath));
  }
  if (c.kind == Kind::Fifo) {
    ASSERT_EQ(::mkfifo(qPrintable(iniPath), 0644), 0);
  }
  if (c.kind == Kind::LinkToEndlessDevice) {
    ASSERT_TRUE(QFile::link("/dev/zero", iniPath));
  }
  if (c.iniIsDirectory) {
    ASSERT_TRUE(QDir(dir).mkdir("render.ini"));
  }
  if (c.nogles) {
    QFile f(dir + "/.gl.nogles");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*c.nogles);
  }
  if (c.access == Access::UnreadableFile) {
    ASSERT_EQ(::chmod(qPrintable(iniPath), 0), 0);
  }
  if (c.access == Access::ReadOnlyFile) {
    // The unprivileged user may write the directory but not the file.
    ASSERT_EQ(::chmod(qPrintable(iniPath), 0444), 0);
    ASSERT_EQ(::chmod(qPrintable(dir), 0777), 0);
  }
  if (c.access == Access::ReadOnlyDirectory) {
    ASSERT_EQ(::chmod(qPrintable(dir), 0555), 0);
  }

  const Outcome out = runStartup(c, dir);
  ::chmod(qPrintable(dir), 0755);
  ::chmod(qPrintable(iniPath), 0644);
  ASSERT_EQ(out.exitCode, 0) << out.stderrText.toStdString();
  const auto v = [&](const char* key) { return out.values.value(key).toStdString(); };

  EXPECT_EQ(v("type"), std::to_string(c.typeOut));
  EXPECT_EQ(v("nogles"), c.noglesOut ? "1" : "0");
  EXPECT_EQ(v("desktop_gl_attribute"), c.noglesOut ? "1" : "0");
  EXPECT_EQ(v("delay_update"), c.delay ? "1" : "0");
  EXPECT_EQ(v("use_opengl_changed"), c.signals_);
  EXPECT_EQ(v("qml_item"), c.qmlItem);
  if (c.qtOpenGL) {
    EXPECT_EQ(v("QT_OPENGL"), c.qtOpenGL);
  }
  EXPECT_EQ(v("default_major"), std::to_string(c.defaultMajor));
  // Desktop OpenGL (type 4 only) has no Direct3D 11 builder; hardware frames flow in every case.
  EXPECT_EQ(v("builders"), c.noglesOut ? "d3d9" : "d3d11 d3d9");
  EXPECT_EQ(v("hardware_output"), "1");
  if (c.typeOut == 4) {
    EXPECT_EQ(v("QT_OPENGL"), c.noglesOut ? "desktop" : "angle");
    EXPECT_EQ(v("QT_ANGLE_PLATFORM"), c.noglesOut ? "<unset>" : "d3d11");
  }
  if (c.typeOut == 2) {
    EXPECT_EQ(v("QT_ANGLE_PLATFORM"), "d3d11");
    EXPECT_EQ(v("QT_D3DCREATE_MULTITHREADED"), "1");
    EXPECT_EQ(v("ANGLE_ENABLE_DEBUG_MARKERS"), "1");
  } else if (c.typeOut == 3) {
    EXPECT_EQ(v("QT_ANGLE_PLATFORM"), "<unset>");
    EXPECT_EQ(v("QT_D3DCREATE_MULTITHREADED"), "<unset>");
  }

  // The start-up line, through Qt's logger at info level.
  EXPECT_EQ(out.logCount(QString("info:delay_update_:1, RendererManager set fps:24, min_duration:41")), 1)
      << out.log.join('\n').toStdString();

  // What the file is afterwards, read without opening what is not a regular file.
  struct stat st {};
  ::lstat(qPrintable(iniPath), &st);
  if (c.kind == Kind::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "no longer the FIFO";
  }
  if (c.kind == Kind::LinkToEndlessDevice) {
    EXPECT_EQ(QFileInfo(iniPath).symLinkTarget(), "/dev/zero");
  }
  if (c.kind == Kind::LinkOutOfTheDirectory || c.kind == Kind::LinkInTheDirectory) {
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
  QByteArray after;
  if (c.kind != Kind::Fifo && c.kind != Kind::LinkToEndlessDevice) {
    QFile f(written);
    after = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  if (c.iniUnchanged) {
    EXPECT_EQ(after, c.ini.value_or(QByteArray()));
  }
  for (const char* line : c.iniHolds) {
    EXPECT_TRUE(after.split('\n').contains(QByteArray(line))) << line << " not in:\n" << after.toStdString();
  }
  if (c.oneSection) {
    EXPECT_EQ(after.count("[%General]"), 1) << after.toStdString();
  }
  if (c.warning) {
    EXPECT_EQ(out.logCount(QString("warning:") + c.warning), 1) << out.log.join('\n').toStdString();
  } else {
    EXPECT_EQ(out.logCount("warning:render.ini"), 0) << out.log.join('\n').toStdString();
  }
}

Case row(const char* name) {
  Case c;
  c.name = name;
  return c;
}

// A case whose start-up settles on render type 2, 3 or 0 (no backend): the native item is
// registered and useOpenGL is emitted once.
Case settlingOn(const char* name, int type, const char* ini) {
  Case c = row(name);
  c.ini = QByteArray(ini);
  c.typeOut = type;
  // Type 3 is the one that announces false; 2 and 0 announce true.
  c.signals_ = type == 3 ? "false" : "true";
  c.qmlItem = "VideoRenderItem";
  // For types other than 2 the inherited "desktop" must be gone, not merely left alone.
  c.qtOpenGL = type == 2 ? "angle" : "<unset>";
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> t;
  {
    Case c = row("NoFileWritesBothDefaults");
    c.iniHolds = {"rendertype=4", "delayupdate=0"};
    t.push_back(c);
  }
  {
    Case c = row("MissingRenderTypeIsWrittenAndDelayKept");
    c.ini = QByteArray("[%General]\ndelayupdate=1\n");
    c.iniHolds = {"rendertype=4", "delayupdate=1"};
    c.oneSection = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("CallersTypeIsReplacedByTheFiles", 2, "[%General]\nrendertype=2\ndelayupdate=1\n");
    c.type = 4;
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type2WithDelayZeroTurnsPacingOff", 2, "[%General]\nrendertype=2\ndelayupdate=0\n");
    c.delay = false;
    c.glMajor = 3;
    c.defaultMajor = 3;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type2IgnoresOtherMajorVersions", 2, "[%General]\nrendertype=2\ndelayupdate=1\n");
    c.glMajor = 4;
    t.push_back(c);
  }
  {
    Case c = row("Type4KeepsPacingWhateverTheFileSays");
    c.ini = QByteArray("[%General]\nrendertype=4\ndelayupdate=0\n");
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type3EmitsUseOpenGLFalseAndClearsTheVariables", 3, "[%General]\nrendertype=3\ndelayupdate=1\n");
    t.push_back(c);
  }
  for (const char* os : {"win7", "vista"}) {
    Case c = row(std::string(os) == "win7" ? "Type3OnWindows7BecomesType4" : "Type3OnVistaBecomesType4");
    c.ini = QByteArray("[%General]\nrendertype=3\ndelayupdate=1\n");
    c.os = os;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type3OnWindows8StaysType3", 3, "[%General]\nrendertype=3\ndelayupdate=1\n");
    c.os = "win8";
    t.push_back(c);
  }
  {
    Case c = row("EmptyNoGlesLeavesOpenGLES");
    c.nogles = QByteArray();
    t.push_back(c);
  }
  {
    Case c = row("OneByteNoGlesForcesDesktop");
    c.nogles = QByteArray("x");
    c.noglesOut = true;
    t.push_back(c);
  }
  {
    Case c = row("DesktopGLTypeForcesDesktopWhateverTheFile");
    c.nogles = QByteArray();
    c.glType = 2;
    c.noglesOut = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("NoGlesMattersOnlyForType4", 2, "[%General]\nrendertype=2\ndelayupdate=1\n");
    c.nogles = QByteArray("x");
    t.push_back(c);
  }
  {
    // Render type 0 is none of the backends: variables cleared, native item registered. Only missing
    // keys are written: the file keeps what it says.
    Case c = settlingOn("NonNumberReadsZeroAndStillStarts", 0, "[%General]\nrendertype=fast\ndelayupdate=1\n");
    c.iniUnchanged = true;
    c.warning = "render.ini: general/rendertype=\"fast\" is not a number; read as 0";
    t.push_back(c);
  }
  // Any other value is allowed: no backend beyond clearing the variables, and the caller gets it.
  const std::pair<const char*, int> otherValues[] = {{"RenderTypeMinusOneIsAnyOtherValue", -1},
                                                     {"RenderTypeEightIsAnyOtherValue", 8},
                                                     {"RenderTypeIntMinIsAnyOtherValue", INT_MIN},
                                                     {"RenderTypeIntMaxIsAnyOtherValue", INT_MAX}};
  for (const auto& [name, value] : otherValues) {
    Case c = settlingOn(name, value, ("[%General]\nrendertype=" + std::to_string(value) + "\ndelayupdate=1\n").c_str());
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("RenderTypeBeyondIntReadsZero", 0, "[%General]\nrendertype=2147483648\ndelayupdate=1\n");
    c.iniUnchanged = true;
    c.warning = "render.ini: general/rendertype=\"2147483648\" is out of range; read as 0";
    t.push_back(c);
  }
  {
    Case c = settlingOn("GroupOfAnyCaseIsRead", 2, "[%general]\nrendertype=2\ndelayupdate=1\n");
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = row("TopLevelKeysAreNotReadAndSaidSo");
    c.ini = QByteArray("[general]\nrendertype=2\n");
    c.iniHolds = {"[general]", "rendertype=2", "[%General]", "rendertype=4", "delayupdate=0"};
    c.oneSection = true;
    c.warning = "render.ini: keys of section [General] are top-level keys and are not read";
    t.push_back(c);
  }
  {
    Case c = row("BinaryFileIsLeftAsItIs");
    c.ini = QByteArray("\x00\x01\xff[[[ = \n[general\n", 20);
    c.iniUnchanged = true;
    c.warning = "render.ini: it holds NUL bytes in ";
    t.push_back(c);
  }
  {
    Case c = row("TextThatIsNotIniIsLeftAsItIs");
    c.ini = QByteArray("rendertype 2\nplease use the fast one\n");
    c.iniUnchanged = true;
    c.warning = "render.ini: it cannot be parsed as INI";
    t.push_back(c);
  }
  {
    // QSettings takes only ';' for comments: the '#' line makes the file unparsable.
    Case c = row("HashLinesMakeTheFileUnparsableAndItIsLeftAsItIs");
    c.ini = QByteArray("# the fast one\n[%General]\nrendertype=2\n");
    c.iniUnchanged = true;
    c.warning = "render.ini: it cannot be parsed as INI";
    t.push_back(c);
  }
  for (const char* line : {"delay: off; default=0", "\"fast=yes\""}) {
    // An '=' after a ';' or inside quotes is no key=value line.
    Case c = row(line[0] == '"' ? "StrayEqualsSignInQuotesIsLeftAsItIs" : "StrayEqualsSignAfterASemicolonIsLeftAsItIs");
    c.ini = QByteArray("[%General]\nrendertype=2\n") + line + "\n";
    c.iniUnchanged = true;
    c.warning = "render.ini: it cannot be parsed as INI";
    t.push_back(c);
  }
  {
    Case c = settlingOn("CommentsStayWhenAMissingKeyIsAdded", 2, "; chosen by support\n[%General]\n; the fast one\nrendertype=2\n\n[other]\nx=1\n");
    c.delay = false;
    c.iniHolds = {"; chosen by support", "; the fast one", "rendertype=2", "delayupdate=0", "[other]", "x=1"};
    c.oneSection = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("MissingKeyAfterALastLineWithoutItsEnd", 2, "[%General]\nrendertype=2");
    c.delay = false;
    c.iniHolds = {"rendertype=2", "delayupdate=0"};
    c.oneSection = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("ByteOrderMarkIsRead", 2, "\xEF\xBB\xBF[%General]\nrendertype=2\ndelayupdate=1\n");
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("ByteOrderMarkStaysWhenAMissingKeyIsAdded", 3, "\xEF\xBB\xBF[%General]\r\nrendertype=3\r\n");
    c.delay = false;
    c.iniHolds = {"\xEF\xBB\xBF[%General]\r", "rendertype=3\r", "delayupdate=0\r"};
    c.oneSection = true;
    t.push_back(c);
  }
  {
    Case c = row("FifoIsNotOpenedAndTheStartUpGoesOn");
    c.kind = Kind::Fifo;
    c.warning = "render.ini: it is not a regular file in ";
    t.push_back(c);
  }
  {
    Case c = row("LinkToAnEndlessDeviceIsNotRead");
    c.kind = Kind::LinkToEndlessDevice;
    c.warning = "render.ini: it is not a regular file in ";
    t.push_back(c);
  }
  {
    // Read through the link, but never written through it.
    Case c = settlingOn("LinkOutOfTheDirectoryIsReadButNotWritten", 2, "[%General]\nrendertype=2\n");
    c.kind = Kind::LinkOutOfTheDirectory;
    c.delay = false;
    c.iniUnchanged = true;
    c.warning = "render.ini: it is a link to ";
    t.push_back(c);
  }
  {
    Case c = settlingOn("LinkInTheDirectoryIsWrittenThrough", 2, "[%General]\nrendertype=2\n");
    c.kind = Kind::LinkInTheDirectory;
    c.delay = false;
    c.iniHolds = {"rendertype=2", "delayupdate=0"};
    t.push_back(c);
  }
  {
    Case c = row("UnreadableFileIsLeftAsItIs");
    c.ini = QByteArray("[%General]\nrendertype=2\ndelayupdate=1\n");
    c.access = Access::UnreadableFile;
    c.iniUnchanged = true;
    c.warning = "render.ini: it cannot be read (";
    t.push_back(c);
  }
  {
    Case c = row("DirectoryInsteadOfFile");
    c.iniIsDirectory = true;
    c.warning = "render.ini: it is a directory in ";
    t.push_back(c);
  }
  {
    Case c = row("ReadOnlyDirectoryGoesOnAndSaysSoOnce");
    c.access = Access::ReadOnlyDirectory;
    c.warning = "render.ini: cannot write the settings in use back to ";
    t.push_back(c);
  }
  // A client installed where the user cannot write starts with its configured type and one warning.
  for (Access access : {Access::ReadOnlyFile, Access::ReadOnlyDirectory}) {
    Case c = settlingOn(access == Access::ReadOnlyFile ? "ReadOnlyFileKeepsTheRenderType" : "ReadOnlyDirectoryKeepsTheRenderType",
                        2, "[%General]\nrendertype=2\n");
    c.access = access;
    c.delay = false;
    c.iniUnchanged = true;
    c.warning = "render.ini: cannot write the settings in use back to ";
    t.push_back(c);
  }
  {
    Case c = settlingOn("ReadOnlyDirectoryWithCompleteFileSaysNothing", 3, "[%General]\nrendertype=3\ndelayupdate=0\n");
    c.access = Access::ReadOnlyDirectory;
    c.delay = false;
    c.iniUnchanged = true;
    t.push_back(c);
  }
  return t;
}

// The row names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(RenderIni, StartupTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
