// The renderer manager's start-up, one case per fresh process: "render.ini" and ".gl.nogles" in a
// temporary current directory, the arguments, the Windows version seam, and what the start-up then
// settled on (render type, desktop OpenGL, pacing, useOpenGL, environment, the QML element).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <optional>
#include <string>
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

enum class Access { Normal, UnreadableFile, ReadOnlyDirectory };

// One row of the table: the inputs first, then what must come out. The defaults describe a
// start-up with no files that settles on type 4 without desktop OpenGL, so a row sets only what
// differs. The strings are held as bare pointers and must be literals.
struct Case {
  const char* name;
  std::optional<QByteArray> ini;     // render.ini's bytes; nullopt: no file
  std::optional<QByteArray> nogles;  // .gl.nogles's bytes; nullopt: no file
  int type = 4;
  int glMajor = 2;
  int glType = 0;
  const char* os = nullptr;
  Access access = Access::Normal;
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

// Runs the child in dir and parses its output. The child is a separate process because environment
// variables and application attributes set by one start-up would carry over into the next.
Outcome runStartup(const Case& c, const QString& dir) {
  QStringList args{QString::number(c.type), QString::number(c.glMajor), QString::number(c.glType)};
  if (c.os) args << "--os" << c.os;
  // Root passes over file modes, so the cases that take permissions away need an ordinary user.
  if (c.access != Access::Normal) args << "--drop-root";
  QProcess p;
  p.setWorkingDirectory(dir);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // Left over from an earlier start-up of the caller: the start-up decides it afresh.
  env.insert("QT_OPENGL", "desktop");
  // Removed so that a value in the caller's own environment can't stand in for one the start-up
  // sets, or spoil a check for "<unset>".
  env.remove("QT_ANGLE_PLATFORM");
  env.remove("QT_D3DCREATE_MULTITHREADED");
  env.remove("ANGLE_ENABLE_DEBUG_MARKERS");
  p.setProcessEnvironment(env);
  p.start(STARTUP_CHILD_PATH, args);
  Outcome out;
  if (!p.waitForFinished(60000)) return out;
  out.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  out.stderrText = QString::fromLocal8Bit(p.readAllStandardError());
  for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n')) {
    // Splits at the first '=' only. In log=warning:render.ini: general/rendertype="fast" the key
    // is log, and the second '=' stays in the text. Lines without '=' or with nothing before it
    // are skipped.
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

// Lays out the files, takes permissions away, runs the child, gives the permissions back and only
// then checks. The modes must change after the files are written, since nothing can be created in
// the read-only directory.
TEST_P(StartupTable, SettlesAsTheSettingsSay) {
  const Case& c = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.path();
  // The unprivileged user must reach the directory; only the directory's own mode keeps it out.
  ASSERT_EQ(::chmod(qPrintable(dir), 0755), 0);
  const QString iniPath = dir + "/render.ini";
  if (c.ini) {
    QFile f(iniPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*c.ini);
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
  if (c.access == Access::ReadOnlyDirectory) {
    ASSERT_EQ(::chmod(qPrintable(dir), 0555), 0);
  }

  // The modes are restored straight after the run, before an assertion can leave the test, so that
  // the file can be read back below and the temporary directory removed. The results of those
  // calls are ignored because many rows have no render.ini.
  const Outcome out = runStartup(c, dir);
  ::chmod(qPrintable(dir), 0755);
  ::chmod(qPrintable(iniPath), 0644);
  ASSERT_EQ(out.exitCode, 0) << out.stderrText.toStdString();
  // A key the child didn't print reads as an empty string.
  const auto v = [&](const char* key) { return out.values.value(key).toStdString(); };

  EXPECT_EQ(v("type"), std::to_string(c.typeOut));
  EXPECT_EQ(v("nogles"), c.noglesOut ? "1" : "0");
  EXPECT_EQ(v("desktop_gl_attribute"), c.noglesOut ? "1" : "0");
  // The pacing in force at the end. The log line checked further down says 1 in every row, even in
  // those that end with 0 here.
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
  // The child is started with QT_OPENGL=desktop, so "angle" here proves that the start-up replaced
  // the inherited value.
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

  QFile f(iniPath);
  // A file that is missing or can't be opened reads as empty.
  const QByteArray after = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  if (c.iniUnchanged) {
    EXPECT_EQ(after, c.ini.value_or(QByteArray()));
  }
  for (const char* line : c.iniHolds) {
    // Whole lines are compared, so rendertype=4 would not be satisfied by rendertype=40.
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
    // delayupdate=0 is written, yet the row keeps the default delay of true: type 4 doesn't take
    // its pacing from the file.
    c.iniHolds = {"rendertype=4", "delayupdate=0"};
    t.push_back(c);
  }
  {
    Case c = row("MissingRenderTypeIsWrittenAndDelayKept");
    c.ini = QByteArray("[%General]\ndelayupdate=1\n");
    c.iniHolds = {"rendertype=4", "delayupdate=1"};
    // The missing key must join the section already there instead of opening a second one.
    c.oneSection = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("CallersTypeIsReplacedByTheFiles", 2, "[%General]\nrendertype=2\ndelayupdate=1\n");
    // Same as the default, spelled out because the row is about the file's 2 winning over it.
    c.type = 4;
    c.iniUnchanged = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type2WithDelayZeroTurnsPacingOff", 2, "[%General]\nrendertype=2\ndelayupdate=0\n");
    c.delay = false;
    c.glMajor = 3;
    // Major version 3 is taken over as the default format's; the next row passes 4 and still
    // expects 2.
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
    // Wrapped in std::string so that the text is compared, not the two pointers.
    Case c = row(std::string(os) == "win7" ? "Type3OnWindows7BecomesType4" : "Type3OnVistaBecomesType4");
    c.ini = QByteArray("[%General]\nrendertype=3\ndelayupdate=1\n");
    c.os = os;
    t.push_back(c);
  }
  {
    Case c = settlingOn("Type3OnWindows8StaysType3", 3, "[%General]\nrendertype=3\ndelayupdate=1\n");
    // The first version past the fallback: the same file that turns into type 4 on win7 keeps type
    // 3 here.
    c.os = "win8";
    t.push_back(c);
  }
  {
    Case c = row("EmptyNoGlesLeavesOpenGLES");
    // An empty array still sets the optional, so a file of zero bytes is created; nullopt would
    // create none.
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
    // The empty file alone would leave OpenGL ES, as two rows up, so the desktop result comes from
    // this argument.
    c.glType = 2;
    c.noglesOut = true;
    t.push_back(c);
  }
  {
    Case c = settlingOn("NoGlesMattersOnlyForType4", 2, "[%General]\nrendertype=2\ndelayupdate=1\n");
    // The same byte that forces desktop OpenGL under type 4; noglesOut stays false here.
    c.nogles = QByteArray("x");
    t.push_back(c);
  }
  {
    // Render type 0 is none of the backends: variables cleared, native item registered.
    Case c = row("NonNumberReadsZeroAndStillStarts");
    c.ini = QByteArray("[%General]\nrendertype=fast\ndelayupdate=1\n");
    c.typeOut = 0;
    c.signals_ = "true";
    c.qmlItem = "VideoRenderItem";
    // The 0 that was read is written back in place of the word, so the file shows the type in use.
    c.iniHolds = {"rendertype=0", "delayupdate=1"};
    c.warning = "render.ini: general/rendertype=\"fast\" is not a number; read as 0";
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
    // In Qt's ini format [General] stands for keys without a group, while a group of that name is
    // written [%General]. The 2 is therefore not picked up, and the default 4 is stored under the
    // other heading.
    c.iniHolds = {"[General]", "rendertype=4", "delayupdate=0"};
    c.warning = "render.ini: keys of section [General] are top-level keys and are not read";
    t.push_back(c);
  }
  {
    Case c = row("BinaryFileIsLeftAsItIs");
    // The length is given because the data starts with a NUL, where a plain C string would end.
    // The 20 bytes are the 19 written out plus the literal's own terminator.
    c.ini = QByteArray("\x00\x01\xff[[[ = \n[general\n", 20);
    c.iniUnchanged = true;
    c.warning = "render.ini: it holds NUL bytes in ";
    t.push_back(c);
  }
  {
    Case c = row("TextThatIsNotIniIsLeftAsItIs");
    c.ini = QByteArray("rendertype 2\nplease use the fast one\n");
    c.iniUnchanged = true;
    c.warning = "render.ini: line 1 is neither [section] nor key=value in ";
    t.push_back(c);
  }
  {
    Case c = row("UnreadableFileIsLeftAsItIs");
    c.ini = QByteArray("[%General]\nrendertype=2\ndelayupdate=1\n");
    c.access = Access::UnreadableFile;
    // Compared after the test has made the file readable again.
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
    // No render.ini exists, so the defaults have to be written and can't be; the start-up still
    // ends with exit code 0.
    c.access = Access::ReadOnlyDirectory;
    c.warning = "render.ini: cannot write the settings in use back to ";
    t.push_back(c);
  }
  {
    Case c = settlingOn("ReadOnlyDirectoryWithCompleteFileSaysNothing", 3, "[%General]\nrendertype=3\ndelayupdate=0\n");
    // Both keys are present, so there is nothing to write back and no warning is due, though the
    // directory is just as closed as in the row above.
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
