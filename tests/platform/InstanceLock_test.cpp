#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::platform {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    name_ = dir_ + "/run/TavrinDesktop_4294967299.lock";  // parent made on demand
  }
  void TearDown() override {
    ::unlink(name_.c_str());
    ::rmdir((dir_ + "/run").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, name_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilReleased) {
  auto first = AcquireInstanceLock(name_);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = AcquireInstanceLock(name_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "mutex already owned by another instance");
  first.value().reset();
  EXPECT_TRUE(AcquireInstanceLock(name_));
}

TEST_F(InstanceLockTest, LockOfAKilledHolderIsAcquired) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = AcquireInstanceLock(name_);
    const char b = lock ? 1 : 0;
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  EXPECT_FALSE(AcquireInstanceLock(name_));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(AcquireInstanceLock(name_));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace tavrin::platform
