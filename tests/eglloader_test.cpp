#include "eglloader.h"  // first: see eglloader.h

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "surfaceinterop.h"

namespace {

// Puts copies of the stand-in library under the given names into a fresh directory.
class LibraryDir {
 public:
  explicit LibraryDir(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      ok_ = ok_ && QFile::copy(QStringLiteral(OVK_FAKE_EGL_PATH), dir_.filePath(QString::fromStdString(n)));
    }
  }
  bool ok() const { return ok_ && dir_.isValid(); }
  std::string prefix() const { return dir_.path().toStdString() + "/"; }

 private:
  QTemporaryDir dir_;
  bool ok_ = true;
};

using Loader = capi::internal::dll_helper<egl::EGLLib>;

}  // namespace

TEST(EglLoader, TriesTheSystemNamesInDocumentedOrder) {
  const std::vector<std::string> expected = {"/x/libEGL.so.1", "/x/libEGL.so", "/x/libEGLd.so.1",
                                             "/x/libEGLd.so"};
  EXPECT_EQ(Loader::candidateNames("/x/"), expected);
}

TEST(EglLoader, LoadsTheFirstCandidatePresent) {
  struct Case {
    std::vector<std::string> present;
    std::string loaded;  // empty: nothing loads
  };
  const Case cases[] = {
      {{"libEGLd.so"}, "libEGLd.so"},
      {{"libEGLd.so", "libEGLd.so.1"}, "libEGLd.so.1"},
      {{"libEGL.so", "libEGLd.so.1"}, "libEGL.so"},
      {{"libEGL.so", "libEGL.so.1", "libEGLd.so"}, "libEGL.so.1"},
      {{"libEGL.dll", "EGL.so"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.front());
    LibraryDir dir(c.present);
    ASSERT_TRUE(dir.ok());
    Loader loader(dir.prefix().c_str());
    if (c.loaded.empty()) {
      EXPECT_FALSE(loader.isLoaded());
      EXPECT_EQ(loader.resolve("eglGetError"), nullptr);
      EXPECT_EQ(std::string(loader.fileName()), dir.prefix() + "libEGLd.so");  // the last one tried
      continue;
    }
    ASSERT_TRUE(loader.isLoaded());
    EXPECT_EQ(std::string(loader.fileName()), dir.prefix() + c.loaded);
    auto getError = reinterpret_cast<int (*)()>(loader.resolve("eglGetError"));
    ASSERT_NE(getError, nullptr);
    EXPECT_EQ(getError(), 0x3123);
  }
}

TEST(EglLoader, FindsASymbolExportedOnlyWithLeadingUnderscore) {
  LibraryDir dir({"libEGLd.so"});
  ASSERT_TRUE(dir.ok());
  Loader loader(dir.prefix().c_str());
  auto f = reinterpret_cast<int (*)()>(loader.resolve("ovk_underscore_only"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 42);
  EXPECT_EQ(loader.resolve("ovk_not_there_at_all"), nullptr);
}

TEST(EglLoader, PrintsVersionBannerOncePerProcess) {
  // A fresh process, so that no earlier test has printed the banner yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Loader a;
        Loader b;
        egl::api_dll c;
        eglGetError();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^capi::version: 0\\.6\\.0\n$");
}

TEST(EglLoader, ForwardingFunctionsReachTheSystemEgl) {
  // The process-wide binding loads the system's EGL; without a display its answers are EGL's own.
  EXPECT_TRUE(egl::api_dll::instance().isLoaded());
  EXPECT_EQ(eglGetError(), EGL_SUCCESS);
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  ASSERT_NE(clientExtensions, nullptr);
  EXPECT_NE(std::string(clientExtensions).find("EGL_"), std::string::npos);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_NE(egl::api_dll::instance().eglQueryString_.load(), nullptr);
}

TEST(EglLoader, BindingWithoutLibraryReturnsFailureValues) {
  QTemporaryDir empty;
  egl::api_dll dll((empty.path() + "/").toUtf8().constData());
  EXPECT_FALSE(dll.isLoaded());
  EXPECT_EQ(dll.resolve("eglGetError"), nullptr);
}

TEST(EglFunctions, DoesNotLoadAnEglLibraryItself) {
  // A fresh process, in which nothing has loaded EGL yet: load() fails and leaves EGL out.
  if (void* early = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(early);
    GTEST_SKIP() << "EGL is in this build's processes from their start (a sanitizer's runtime loads it)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) std::_Exit(2);  // already there: no test
        EGLFunctions f;
        const bool loaded = f.load();
        const bool present = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        std::_Exit(loaded ? 3 : present ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EglFunctions, LoadsOnlyAnEglLibraryAlreadyInTheProcess) {
  // With EGL in the process (the process-wide binding loads the system's) load() binds all core
  // entries.
  ASSERT_TRUE(egl::api_dll::instance().isLoaded());
  EGLFunctions f;
  ASSERT_TRUE(f.load());
  EXPECT_TRUE(f.loaded);
  EXPECT_NE(f.eglGetError, nullptr);
  EXPECT_NE(f.eglGetPlatformDisplay, nullptr);
  EXPECT_NE(f.eglGetProcAddress, nullptr);
  EXPECT_NE(f.eglGetPlatformDisplayEXT, nullptr);  // an extension entry, through eglGetProcAddress
  EXPECT_EQ(f.eglCreateDeviceANGLE, nullptr);      // Mesa has no ANGLE entry points
  EXPECT_EQ(f.reserved0, nullptr);
  EXPECT_EQ(f.eglGetError(), EGL_SUCCESS);
}

TEST(IsOpenGLES, FalseInAProcessWithoutGuiApplication) {
  ASSERT_STREQ(QCoreApplication::instance()->metaObject()->className(), "QCoreApplication");
  EXPECT_FALSE(isOpenGLES());
}
