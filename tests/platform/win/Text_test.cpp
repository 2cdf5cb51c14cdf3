#include <gtest/gtest.h>
#include <windows.h>

#include "platform/LogFile.h"
#include "platform/win/WinText.h"
#include "tests/platform/win/TempDir.h"

namespace tavrin::platform {
namespace {

TEST(Text, UTF8AndUTF16RoundTrips) {
  const struct {
    const char* utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\ProgramData\\Tavrin", L"C:\\ProgramData\\Tavrin"},
      {"C:\\Users\\J\xc3\xbcrgen", L"C:\\Users\\J\u00fcrgen"},
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      {"\xf0\x9f\x98\x80.dll", std::wstring{wchar_t(0xd83d), wchar_t(0xde00)} + L".dll"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(win::Narrow(c.utf16), c.utf8) << c.utf8;
  }
  // Broken input is replaced, never cut short.
  EXPECT_EQ(win::Widen("a\xff" "b"), L"a\ufffd" L"b");
  EXPECT_EQ(win::Narrow(std::wstring{L'a', wchar_t(0xd800), L'b'}), "a\xef\xbf\xbd" "b");
}

// A non-ASCII name made through our layer is the same name to the system.
TEST(Text, NonASCIIDirectoryNamesReachTheSystem) {
  testsupport::TempDir tmp("tavrin-text");
  const std::string leaf = "Tavrin \xc3\x84gent \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
  ASSERT_FALSE(MakeDirectories(tmp.Path() + "\\" + leaf + "\\logs"));
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(win::Widen(tmp.Path() + "\\Tavrin *").c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::Narrow(found.cFileName), leaf);
  EXPECT_EQ(std::wstring(found.cFileName), std::wstring(L"Tavrin \u00c4gent \u65e5\u672c ") + wchar_t(0xd83d) + wchar_t(0xde00));
  ::FindClose(h);
}

}  // namespace
}  // namespace tavrin::platform
