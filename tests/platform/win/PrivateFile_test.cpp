// The offer copy's file on Windows: replaced whole on every write.
#include "platform/PrivateFile.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/platform/win/TempDir.h"

namespace tavrin::platform {
namespace {

// The second text is shorter than the first, so any tail left by overwriting in place would show
// in the bytes read back.
TEST(PrivateFile, ReplacesWholeContentsAndNamesThePathOnFailure) {
  testsupport::TempDir tmp("tavrin-private");
  const std::string path = tmp.Path() + "\\last_sdp.txt";
  ASSERT_TRUE(WritePrivateFile(path, "v=0\r\nlonger first text\r\n").IsNil());
  ASSERT_TRUE(WritePrivateFile(path, "v=0\r\n").IsNil());
  EXPECT_EQ(testsupport::ReadFileBytes(path), "v=0\r\n");

  // The parent directory is absent, which Windows reports as path not found, not file not found.
  const std::string missing = tmp.Path() + "\\absent\\f";
  EXPECT_EQ(WritePrivateFile(missing, "x").Message(),
            "open " + missing + ": " + win::SystemErrorText(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace tavrin::platform
