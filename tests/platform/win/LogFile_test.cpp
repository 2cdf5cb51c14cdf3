/*
 * Runs the shared log file against real files in a temporary directory. Each test opens a LogFile
 * from a directory and a path, writes through it, and reads the bytes back or checks the error of
 * a failed open. Close returns an error object, so a false result means success.
 */
#include "platform/LogFile.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <thread>
#include <vector>

#include "tests/platform/win/TempDir.h"

namespace tavrin::platform {
namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;

TEST(LogFile, CreatesDirectoriesAndAppendsAcrossOpens) {
  TempDir tmp("tavrin-log");
  const std::string dir = tmp.Path() + "\\Program Data\\Tävrin";  // two missing levels, a blank, non-ASCII
  const std::string path = dir + "\\tavrin-desktop.log";
  // Each pass opens the file anew, so the second line lands after the first only if opening keeps
  // the existing contents.
  for (const char* line : {"first\n", "second\n"}) {
    auto file = LogFile::Open(dir, path);
    ASSERT_TRUE(file) << file.error().Message();
    (*file)->WriteLine(line);
    EXPECT_FALSE((*file)->Close());
    EXPECT_FALSE((*file)->Close());  // idempotent
  }
  EXPECT_EQ(ReadFileBytes(path), "first\nsecond\n");
}

TEST(LogFile, DirectoryThatIsAFileFails) {
  TempDir tmp("tavrin-log-file");
  const std::string blocker = tmp.Path() + "\\blocker";
  // A plain file takes the name, so no directory can be created beneath it.
  HANDLE f = ::CreateFileW(win::Widen(blocker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::CloseHandle(f);
  auto file = LogFile::Open(blocker + "\\sub", blocker + "\\sub\\x.log");
  ASSERT_FALSE(file);
  // rfind with position 0 matches only at the start, leaving the system's wording after the prefix
  // open.
  EXPECT_EQ(file.error().Message().rfind("mkdir " + blocker + "\\sub: ", 0), 0u) << file.error().Message();
}

// Every helper keeps its own handle on the one log file; lines written at
// the same time through different handles stay whole and all arrive.
TEST(LogFile, ConcurrentWritersThroughSeparateHandlesKeepLinesWhole) {
  TempDir tmp("tavrin-log-many");
  const std::string path = tmp.Path() + "\\shared.log";
  constexpr int kWriters = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto file = LogFile::Open(tmp.Path(), path);
      ASSERT_TRUE(file) << file.error().Message();
      // Writers differ in both letter and length (100, 137, 174 and 211 characters), so a line
      // mixed from two of them can't equal the expected text.
      const std::string body(100 + 37 * w, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) (*file)->WriteLine(std::to_string(w) + " " + body + "\n");
    });
  }
  for (auto& t : writers) t.join();
  std::istringstream in(ReadFileBytes(path));
  std::string line;
  int count[kWriters] = {};
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Guards the read of line[0] below; an empty line would be a stray newline from a torn write.
    ASSERT_GE(line.size(), 2u);
    const int w = line[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 40);
    EXPECT_EQ(line, std::to_string(w) + " " + std::string(100 + 37 * w, static_cast<char>('a' + w)));
    ++count[w];
  }
  EXPECT_EQ(lines, kWriters * kLines);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(count[w], kLines) << w;
}

}  // namespace
}  // namespace tavrin::platform
