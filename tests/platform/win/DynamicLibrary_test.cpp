#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/Process.h"
#include "platform/win/WinText.h"
#include "tests/platform/win/TempDir.h"
#include "tests/support/Wine.h"

namespace tavrin::platform {
namespace {

using testsupport::TempDir;

void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE f = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  ::CloseHandle(f);
}

// The loader's failures come back as the texts Windows gives for them:
// 126 no such module, 193 not a valid application, 127 no such export.
TEST(DynamicLibrary, FailuresCarryTheSystemTexts) {
  TempDir tmp("tavrin-dll");
  // A directory name outside the ANSI code page: found only if the path
  // reaches the loader as UTF-16 (a mangled one would give 126, not 193).
  const std::string dir = tmp.Path() + "\\Таврин 日本";
  ASSERT_TRUE(::CreateDirectoryW(win::Widen(dir).c_str(), nullptr));
  writeFile(dir + "\\openh264-2.4.1-win64.dll", "this is not a library");

  auto missing = DynamicLibrary::Open(dir + "\\absent.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), win::SystemErrorText(ERROR_MOD_NOT_FOUND));

  auto notLibrary = DynamicLibrary::Open(dir + "\\openh264-2.4.1-win64.dll");
  ASSERT_FALSE(notLibrary);
  EXPECT_EQ(notLibrary.error().Message(), win::SystemErrorText(ERROR_BAD_EXE_FORMAT));

  auto kernel = DynamicLibrary::Open("kernel32.dll");
  ASSERT_TRUE(kernel) << kernel.error().Message();
  auto symbol = (*kernel)->Symbol("WelsCreateSVCEncoder");
  ASSERT_FALSE(symbol);
  EXPECT_EQ(symbol.error().Message(), win::SystemErrorText(ERROR_PROC_NOT_FOUND));
  auto found = (*kernel)->Symbol("GetCurrentProcessId");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(reinterpret_cast<DWORD (*)()>(found.value())(), ::GetCurrentProcessId());
}

// The wording itself, which wine does not reproduce word for word.
TEST(DynamicLibrary, WindowsWording) {
  if (tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << "wine " << tavrin::testsupport::WineVersion() << " words some system messages differently";
  }
  EXPECT_EQ(win::SystemErrorText(ERROR_MOD_NOT_FOUND), "The specified module could not be found.");
  EXPECT_EQ(win::SystemErrorText(ERROR_BAD_EXE_FORMAT), "%1 is not a valid Win32 application.");
  EXPECT_EQ(win::SystemErrorText(ERROR_PROC_NOT_FOUND), "The specified procedure could not be found.");
}

TEST(Process, ExecutablePathIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_GT(path->size(), 3u);
  EXPECT_EQ((*path)[1], ':') << *path;
  EXPECT_EQ(path->substr(path->size() - 19), "\\platform_tests.exe") << *path;
  EXPECT_EQ(CurrentProcessID(), static_cast<int64_t>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace tavrin::platform
