// Windows path handling, as the OpenH264 search builds its six candidates
// from the executable's path, the fixed directories and argument zero.
#include "platform/Paths.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

// Both functions get the raw path, so DirectoryOf has to clean it too: forward slashes come back
// as backslashes. In "..\bin\..\..\x.exe" the first inner ".." cancels "bin" and the second has
// nothing left to cancel, so two leading ".." remain. A drive without a slash stays relative to
// that drive, hence "C:." and not "C:\".
TEST(Paths, CleanJoinAndDirectoryOfWindowsPaths) {
  const struct {
    const char* path;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"C:\\Program Files\\Tavrin\\tavrin-desktop.exe", "C:\\Program Files\\Tavrin\\tavrin-desktop.exe",
       "C:\\Program Files\\Tavrin"},
      {"C:/Program Files/Tavrin/tavrin-desktop.exe", "C:\\Program Files\\Tavrin\\tavrin-desktop.exe",
       "C:\\Program Files\\Tavrin"},
      {"C:\\tavrin-desktop.exe", "C:\\tavrin-desktop.exe", "C:\\"},
      {"C:tavrin-desktop.exe", "C:tavrin-desktop.exe", "C:."},
      {"tavrin-desktop.exe", "tavrin-desktop.exe", "."},
      {".\\bin\\.\\tavrin-desktop.exe", "bin\\tavrin-desktop.exe", "bin"},
      {"..\\bin\\..\\..\\x.exe", "..\\..\\x.exe", "..\\.."},
      {"\\\\server\\share\\agent\\x.exe", "\\\\server\\share\\agent\\x.exe", "\\\\server\\share\\agent"},
      {"C:\\a\\\\b\\..\\c", "C:\\a\\c", "C:\\a"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
  }
}

// Ties the directory helpers to the file name they are joined with.
TEST(Paths, OpenH264CandidatesHaveTheWindowsNames) {
  const std::string file = OpenH264FileName();
  EXPECT_EQ(file, "openh264-2.4.1-win64.dll");
  EXPECT_EQ(JoinPath(DirectoryOf("C:\\Program Files\\Tavrin\\tavrin-desktop.exe"), file),
            "C:\\Program Files\\Tavrin\\openh264-2.4.1-win64.dll");
  EXPECT_EQ(JoinPath(DataDirectory(), file), "C:\\ProgramData\\Tavrin\\openh264-2.4.1-win64.dll");
  EXPECT_EQ(JoinPath(AgentInstallDirectory(), file), "C:\\Program Files\\Tavrin Agent\\openh264-2.4.1-win64.dll");
  // No executable path, or a bare program name: the bare file name.
  EXPECT_EQ(JoinPath(DirectoryOf(""), file), file);
  // DirectoryOf gives "." here, and JoinPath drops it in cleaning, so the result has no ".\"
  // prefix.
  EXPECT_EQ(JoinPath(DirectoryOf("tavrin-desktop"), file), file);
  EXPECT_EQ(LogFilePath(), "C:\\ProgramData\\Tavrin\\tavrin-desktop.log");
  EXPECT_EQ(PipeName(3), "\\\\.\\pipe\\TavrinDesktop_3");
  // 4294967299 is 2^32 + 3: an id cut to 32 bits would yield 3 and collide with another session's
  // name.
  EXPECT_EQ(MutexName(4294967299), "Global\\TavrinDesktop_4294967299");
}

}  // namespace
}  // namespace tavrin::platform
