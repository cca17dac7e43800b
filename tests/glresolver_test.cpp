#include <gtest/gtest.h>

#include <QOpenGLContext>

#include <cstring>
#include <map>
#include <string>

#include "glcontextkind.h"
#include "glpixels.h"
#include "glresolver.h"
#include "surfaceinterop.h"

namespace {

// The names the fake lookup knows, each with a distinct address.
std::map<std::string, int>& knownNames() {
  static std::map<std::string, int> names;
  return names;
}
void* fakeLookup(const char* name) {
  auto it = knownNames().find(name);
  return it == knownNames().end() ? nullptr : &it->second;
}

// Qt messages seen while it lives.
class QtMessages {
 public:
  QtMessages() { previous_ = qInstallMessageHandler(&QtMessages::handle); }
  ~QtMessages() { qInstallMessageHandler(previous_); }
  static std::string& text() {
    static std::string t;
    return t;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    text() += std::to_string(int(type)) + ":" + msg.toStdString() + "\n";
  }
  QtMessageHandler previous_;
};

}  // namespace

TEST(GlResolver, TriesSuffixesInOrderAndReportsOnlySuffixedHits) {
  struct Case {
    std::vector<std::string> known;
    std::string expectedHit;  // empty: null
    std::string output;
  };
  const Case cases[] = {
      {{"glFoo", "glFooEXT"}, "glFoo", ""},
      {{"glFooEXT"}, "glFooEXT", "extension resolved: glFooEXT\n"},
      {{"glFooNV", "glFooARB", "glFooEXT"}, "glFooARB", "extension resolved: glFooARB\n"},
      {{"glFooANGLE", "glFooNV"}, "glFooANGLE", "extension resolved: glFooANGLE\n"},
      {{"glFooOES", "glFooEXT"}, "glFooOES", "extension resolved: glFooOES\n"},
      {{"glBar"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known.front());
    knownNames().clear();
    for (const std::string& n : c.known) knownNames()[n] = 0;
    testing::internal::CaptureStdout();
    void* f = resolveGLFunction("glFoo", &fakeLookup);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.expectedHit.empty()) {
      EXPECT_EQ(f, nullptr);
    } else {
      EXPECT_EQ(f, &knownNames()[c.expectedHit]);
    }
    EXPECT_EQ(out, c.output);
  }
  // A name too long for any suffix to fit is looked up once, as it is.
  const std::string longName(600, 'x');
  knownNames().clear();
  EXPECT_EQ(resolveGLFunction(longName.c_str(), &fakeLookup), nullptr);
}

TEST(GlResolver, LooksUpThroughTheCurrentContextOnly) {
  EXPECT_EQ(getProcAddress("glClear"), nullptr);
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  EXPECT_NE(getProcAddress("glClear"), nullptr);
  EXPECT_NE(resolveGLFunction("glClear"), nullptr);
}

TEST(GlFunctionTable, WithoutContextWarnsAndStaysEmpty) {
  QtMessages messages;
  QtMessages::text().clear();
  GLFunctionTable table;
  table.initialize();
  EXPECT_TRUE(table.initialized);
  EXPECT_EQ(table.DXOpenDeviceNV, nullptr);
  EXPECT_EQ(table.DXRegisterObjectNV, nullptr);
  EXPECT_EQ(QtMessages::text(), std::to_string(int(QtWarningMsg)) + ":no gl context for hasExtension\n");
}

TEST(GlFunctionTable, OnAContextWithoutWglInteropResolvesNothingQuietly) {
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  QtMessages messages;
  QtMessages::text().clear();
  GLFunctionTable table;
  table.initialize();
  EXPECT_TRUE(table.initialized);
  EXPECT_EQ(table.DXLockObjectsNV, nullptr);
  EXPECT_EQ(QtMessages::text(), "");  // neither the warning nor "resolving" (ES stops before both)
  EXPECT_TRUE(::gl().initialized);
}

TEST(IsOpenGLES, FollowsTheCurrentContextElseQtsModule) {
  EXPECT_EQ(isOpenGLES(), QOpenGLContext::openGLModuleType() != QOpenGLContext::LibGL);
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  EXPECT_EQ(isOpenGLES(), gl.context().isOpenGLES());
  EXPECT_EQ(isOpenGLES(), ovktest::wantsGles());
}
