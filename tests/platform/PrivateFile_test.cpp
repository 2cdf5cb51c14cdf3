// The offer copy's file: owner-only access, replaced whole on every write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/PrivateFile.h"

namespace tavrin::platform {
namespace {

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unlink((dir_ + "/f").c_str());
    ::rmdir(dir_.c_str());
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(PrivateFileTest, CreatesOwnerOnlyAndReplacesWholeContents) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WritePrivateFile(path, "v=0\r\nlonger first text\r\n").IsNil());
  EXPECT_EQ(mode(path), 0600u);
  ASSERT_TRUE(WritePrivateFile(path, "v=0\r\n").IsNil());
  EXPECT_EQ(read(path), "v=0\r\n");
}

TEST_F(PrivateFileTest, NarrowsTheModeOfAnExistingFile) {
  const std::string path = dir_ + "/f";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateFile(path, "new").IsNil());
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(read(path), "new");
}

TEST_F(PrivateFileTest, MissingDirectoryIsAnErrorNamingThePath) {
  const std::string path = dir_ + "/absent/f";
  const Error err = WritePrivateFile(path, "x");
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace tavrin::platform
