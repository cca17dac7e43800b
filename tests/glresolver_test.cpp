/*
 * Checks how OpenGL entry points are found, first name by name through a lookup function, then as
 * a whole table of the WGL interop entries. The suffix search runs against a fake lookup, so it
 * needs no context; the table tests use an offscreen context and the simulated WGL. The known
 * names, the collected Qt messages and the simulation's WGL extension string are process-wide and
 * outlive a test. Each test therefore sets or clears the ones it depends on before it calls the
 * code under test.
 */
#include <gtest/gtest.h>

#include <QOpenGLContext>

#include <cstring>
#include <map>
#include <string>

#include "d3d11testdevice.h"
#include "glcontextkind.h"
#include "glpixels.h"
#include "glresolver.h"
#include "surfaceinterop.h"

#include <winsim_d3d9.h>

namespace {

// The names the fake lookup knows, each with a distinct address.
std::map<std::string, int>& knownNames() {
  static std::map<std::string, int> names;
  return names;
}
// Hands out the address of the map's value, so each known name gives a different non-null pointer.
// std::map keeps its elements in place as others are added, so the pointers hold until the map is
// cleared. find() is used because operator[] would add the name and make it known.
void* fakeLookup(const char* name) {
  auto it = knownNames().find(name);
  return it == knownNames().end() ? nullptr : &it->second;
}

// Qt messages seen while it lives.
class QtMessages {
 public:
  // The previous handler is kept and put back on destruction, so nested objects must end in
  // reverse order. Construction does not empty the collected text; the tests do that themselves.
  QtMessages() { previous_ = qInstallMessageHandler(&QtMessages::handle); }
  ~QtMessages() { qInstallMessageHandler(previous_); }
  static std::string& text() {
    static std::string t;
    return t;
  }

 private:
  // Writes the numeric message type, a colon, the text and a newline, so a warning "x" becomes
  // "1:x\n". It is static because Qt takes a plain function pointer.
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
  // Several names are known at once in most rows, so the hit shows which suffix is tried first.
  // With NV, ARB and EXT known, for example, ARB wins although NV is listed first. A hit on the
  // plain name prints nothing.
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
    // GoogleTest allows one stdout capture at a time, so each round must collect its output before
    // the next one starts.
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
  // Has to run before the offscreen context exists: the null result comes from there being no
  // current context, not from the name.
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
  // The flag says that initialize() has run, not that it found anything: it is set here although
  // the entries stay null.
  EXPECT_TRUE(table.initialized);
  EXPECT_EQ(table.DXOpenDeviceNV, nullptr);
  EXPECT_EQ(table.DXRegisterObjectNV, nullptr);
  EXPECT_EQ(QtMessages::text(), std::to_string(int(QtWarningMsg)) + ":no gl context for hasExtension\n");
}

TEST(GlFunctionTable, OnAContextWithoutWglInteropResolvesNothingQuietly) {
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  winsim::setWGLExtensions("WGL_ARB_extension_string");
  QtMessages messages;
  QtMessages::text().clear();
  GLFunctionTable table;
  table.initialize();
  EXPECT_TRUE(table.initialized);
  EXPECT_EQ(table.DXLockObjectsNV, nullptr);
  EXPECT_EQ(QtMessages::text(), "");  // neither the warning nor "resolving" (ES stops before both)
  // The local variable gl hides the function of the same name, hence the leading "::".
  EXPECT_TRUE(::gl().initialized);
}

TEST(IsOpenGLES, FollowsTheCurrentContextElseQtsModule) {
  // Without a context the answer comes from the module Qt loaded, so this check must come before
  // the context is created.
  EXPECT_EQ(isOpenGLES(), QOpenGLContext::openGLModuleType() != QOpenGLContext::LibGL);
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  EXPECT_EQ(isOpenGLES(), gl.context().isOpenGLES());
  EXPECT_EQ(isOpenGLES(), ovktest::wantsGles());
}

// Qt's lookup on GLX answers any name, so on this platform the entries must come from WGL's own
// lookup, and only when WGL names the extension.
TEST(GlFunctionTable, TakesWglEntriesFromWglOnlyWhenItOffersTheExtension) {
  ovktest::OffscreenGL gl;
  ASSERT_TRUE(gl.valid());
  if (gl.context().isOpenGLES()) GTEST_SKIP() << "no WGL beside OpenGL ES";
  struct Case {
    const char* extensions;
    bool found;
  };
  // Either interop name alone is enough. "WGL_NV_DX_interop_extended" contains the first name as a
  // prefix, so a plain substring search would wrongly accept it.
  const Case cases[] = {
      {"WGL_ARB_extension_string WGL_NV_DX_interop WGL_NV_DX_interop2", true},
      {"WGL_NV_DX_interop2", true},
      {"WGL_ARB_extension_string WGL_NV_DX_interop", true},
      {"WGL_NV_DX_interop_extended", false},  // a whole-word test
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extensions);
    winsim::setWGLExtensions(c.extensions);
    QtMessages messages;
    QtMessages::text().clear();
    testing::internal::CaptureStdout();
    // A new table for each row, so that entries found for an earlier extension string cannot pass
    // for this row's result.
    GLFunctionTable table;
    table.initialize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // found under their own names
    EXPECT_TRUE(table.initialized);
    // This array and names below run in parallel: position i must mean the same entry in both, and
    // the loop's bound of 8 must match their length.
    const void* entries[] = {reinterpret_cast<void*>(table.DXSetResourceShareHandleNV),
                             reinterpret_cast<void*>(table.DXOpenDeviceNV),
                             reinterpret_cast<void*>(table.DXCloseDeviceNV),
                             reinterpret_cast<void*>(table.DXRegisterObjectNV),
                             reinterpret_cast<void*>(table.DXUnregisterObjectNV),
                             reinterpret_cast<void*>(table.DXObjectAccessNV),
                             reinterpret_cast<void*>(table.DXLockObjectsNV),
                             reinterpret_cast<void*>(table.DXUnlockObjectsNV)};
    const char* names[] = {"wglDXSetResourceShareHandleNV", "wglDXOpenDeviceNV", "wglDXCloseDeviceNV",
                           "wglDXRegisterObjectNV", "wglDXUnregisterObjectNV", "wglDXObjectAccessNV",
                           "wglDXLockObjectsNV", "wglDXUnlockObjectsNV"};
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(names[i]);
      if (c.found) {
        EXPECT_EQ(entries[i], reinterpret_cast<void*>(wglGetProcAddress(names[i])));
        // Needed beside the comparison above, which would also hold if both lookups returned null.
        EXPECT_NE(entries[i], nullptr);
      } else {
        EXPECT_EQ(entries[i], nullptr);
      }
    }
    EXPECT_EQ(QtMessages::text(),
              c.found ? std::to_string(int(QtDebugMsg)) + ":resolving WGL_NV_DX_interop...\n" : std::string());
  }
  // The last row left the extension string empty, and a table initialized now would find nothing.
  winsim::setWGLExtensions(winsim::defaultWGLExtensions());
  // What the table found really works: a device of the simulation opens and closes.
  GLFunctionTable table;
  table.initialize();
  ASSERT_NE(table.DXOpenDeviceNV, nullptr);
  ASSERT_NE(table.DXCloseDeviceNV, nullptr);
  ovktest::D3D11TestDevice d3d = ovktest::makeD3D11Device();
  ASSERT_TRUE(d3d.device);
  // Counted against a starting value, so the checks hold whatever number of devices is already
  // open.
  const int openBefore = winsim::wglOpenDevices();
  HANDLE device = table.DXOpenDeviceNV(d3d.device.Get());
  ASSERT_NE(device, nullptr) << "error " << GetLastError();
  EXPECT_EQ(winsim::wglOpenDevices(), openBefore + 1);
  EXPECT_TRUE(table.DXCloseDeviceNV(device));
  EXPECT_EQ(winsim::wglOpenDevices(), openBefore);
  // And what is no device is refused.
  int notADevice = 0;
  EXPECT_EQ(table.DXOpenDeviceNV(&notADevice), nullptr);
  // Read directly after the refused call, since a later call could overwrite the thread's last
  // error.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
}
