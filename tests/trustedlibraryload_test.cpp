// The Windows loader's attempts, driven through its seam: the search flags first, and on a Windows 7
// that refuses them the two full paths in order, never a bare name.
#include "trustedlibraryload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using capi::internal::TrustedLoadApi;

// One scripted machine. Static because the seam takes plain function pointers.
struct FakeWindows {
  struct Call {
    std::string kind;  // "A" or "W"
    std::wstring name;
    uint32_t flags;
  };
  std::vector<Call> calls;
  uint32_t errorOfA = 0;                 // GetLastError after a failed LoadLibraryExA
  std::vector<std::wstring> loadableW;  // full paths LoadLibraryExW loads
  std::wstring exePath = L"C:\\Program Files\\Orka\\client.exe";
  std::wstring systemDir = L"C:\\Windows\\system32";
  bool exePathFails = false;
  bool systemDirFails = false;
  int lastError = 0;

  static FakeWindows& the() {
    static FakeWindows w;
    return w;
  }
  static void* handle() { return reinterpret_cast<void*>(uintptr_t(0x10000)); }

  static uint32_t copyOut(const std::wstring& s, wchar_t* buf, uint32_t size) {
    // As the Win32 calls: truncated (returning the size) when the buffer is too small.
    if (s.size() >= size) {
      std::wmemcpy(buf, s.c_str(), size);
      return size;
    }
    std::wmemcpy(buf, s.c_str(), s.size() + 1);
    return uint32_t(s.size());
  }

  static TrustedLoadApi api() {
    TrustedLoadApi a;
    a.loadLibraryExA = [](const char* name, uint32_t flags) -> void* {
      FakeWindows& w = the();
      std::wstring wide;
      for (const char* c = name; *c; ++c) wide += wchar_t(*c);
      w.calls.push_back({"A", wide, flags});
      w.lastError = int(w.errorOfA);
      return nullptr;
    };
    a.loadLibraryExW = [](const wchar_t* path, uint32_t flags) -> void* {
      FakeWindows& w = the();
      w.calls.push_back({"W", path, flags});
      for (const std::wstring& p : w.loadableW)
        if (p == path) return handle();
      w.lastError = 126;  // ERROR_MOD_NOT_FOUND
      return nullptr;
    };
    a.getLastError = []() -> uint32_t { return uint32_t(the().lastError); };
    a.getModuleFileNameW = [](wchar_t* buf, uint32_t size) -> uint32_t {
      return the().exePathFails ? 0 : copyOut(the().exePath, buf, size);
    };
    a.getSystemDirectoryW = [](wchar_t* buf, uint32_t size) -> uint32_t {
      FakeWindows& w = the();
      if (w.systemDirFails) return 0;
      // GetSystemDirectoryW answers a too-small buffer with the size it needs.
      if (w.systemDir.size() >= size) return uint32_t(w.systemDir.size() + 1);
      std::wmemcpy(buf, w.systemDir.c_str(), w.systemDir.size() + 1);
      return uint32_t(w.systemDir.size());
    };
    return a;
  }
};

class TrustedLoad : public ::testing::Test {
 protected:
  void SetUp() override { FakeWindows::the() = FakeWindows(); }
  FakeWindows& win() { return FakeWindows::the(); }
  void* load(const char* name) { return capi::internal::loadFromTrustedDirectories(name, FakeWindows::api()); }
  std::vector<std::wstring> namesTried() {
    std::vector<std::wstring> names;
    for (const auto& c : win().calls) names.push_back(c.name);
    return names;
  }
};

constexpr uint32_t kSearchFlags =
    capi::internal::kLoadLibrarySearchApplicationDir | capi::internal::kLoadLibrarySearchSystem32;

TEST_F(TrustedLoad, OnWindows7WithoutTheSearchFlagsTriesTheTwoFullPathsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::wstring> loadable;
    bool loads;
    size_t calls;  // attempts made: the first, then full paths until one loads
  };
  const std::wstring inApp = L"C:\\Program Files\\Orka\\libEGL.dll";
  const std::wstring inSystem = L"C:\\Windows\\system32\\libEGL.dll";
  const Case cases[] = {
      {"beside the program", {inApp, inSystem}, true, 2},
      {"in the system folder only", {inSystem}, true, 3},
      {"nowhere", {}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win() = FakeWindows();
    win().errorOfA = capi::internal::kErrorInvalidParameter;
    win().loadableW = c.loadable;
    EXPECT_EQ(c.loads ? FakeWindows::handle() : nullptr, load("libEGL.dll"));
    const std::vector<std::wstring> all = {L"libEGL.dll", inApp, inSystem};
    ASSERT_EQ(c.calls, win().calls.size());
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(all[i], win().calls[i].name);
      EXPECT_EQ(i == 0 ? "A" : "W", win().calls[i].kind);
      EXPECT_EQ(i == 0 ? kSearchFlags : capi::internal::kLoadWithAlteredSearchPath, win().calls[i].flags);
    }
  }
}

TEST_F(TrustedLoad, NeverHandsABareNameToTheDefaultSearch) {
  // Whatever fails, every attempt after the first names a full path; with no folder known, none.
  struct Case {
    const char* what;
    bool exeFails, systemFails;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"no program path", true, false, {L"libEGL.dll", L"C:\\Windows\\system32\\libEGL.dll"}},
      {"no system folder", false, true, {L"libEGL.dll", L"C:\\Program Files\\Orka\\libEGL.dll"}},
      {"neither", true, true, {L"libEGL.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win() = FakeWindows();
    win().errorOfA = capi::internal::kErrorInvalidParameter;
    win().exePathFails = c.exeFails;
    win().systemDirFails = c.systemFails;
    EXPECT_EQ(nullptr, load("libEGL.dll"));
    EXPECT_EQ(c.expected, namesTried());
  }
  // A program path without any folder gives no application folder either.
  win() = FakeWindows();
  win().errorOfA = capi::internal::kErrorInvalidParameter;
  win().exePath = L"client.exe";
  win().systemDirFails = true;
  EXPECT_EQ(nullptr, load("libEGL.dll"));
  EXPECT_EQ(std::vector<std::wstring>{L"libEGL.dll"}, namesTried());
}

TEST_F(TrustedLoad, RetriesOnlyWhenTheFlagsWereRefused) {
  // Not found with the flags understood (ERROR_MOD_NOT_FOUND): the library is not there.
  win().errorOfA = 126;
  win().loadableW = {L"C:\\Program Files\\Orka\\libEGL.dll"};
  EXPECT_EQ(nullptr, load("libEGL.dll"));
  EXPECT_EQ(1u, win().calls.size());
  // A name with a folder part is not looked for elsewhere.
  win() = FakeWindows();
  win().errorOfA = capi::internal::kErrorInvalidParameter;
  EXPECT_EQ(nullptr, load("plugins\\libEGL.dll"));
  EXPECT_EQ(1u, win().calls.size());
  EXPECT_EQ(nullptr, load(""));
}

TEST_F(TrustedLoad, LongFolderPathsAreReadWhole) {
  std::wstring deep = L"D:";
  while (deep.size() < 700) deep += L"\\a-rather-long-folder-name";
  win().exePath = deep + L"\\client.exe";
  win().systemDir = deep;
  win().errorOfA = capi::internal::kErrorInvalidParameter;
  win().loadableW = {deep + L"\\libEGL.dll"};
  EXPECT_EQ(FakeWindows::handle(), load("libEGL.dll"));
  ASSERT_EQ(2u, win().calls.size());
  EXPECT_EQ(deep + L"\\libEGL.dll", win().calls[1].name);
}

}  // namespace
