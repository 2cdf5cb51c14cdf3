#include "platform/Pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/ThreadProbe.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// A Unix socket server in a private temporary directory.
class PipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/TavrinDesktop_1";
  }
  void TearDown() override {
    for (int fd : accepted_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void Listen(int backlog = 4) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd_, backlog), 0);
  }
  int Accept() {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }
  std::unique_ptr<PipeConnection> Dial() {
    auto conn = DialPipe(path_, 2s);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(conn.value()) : nullptr;
  }

  std::string dir_, path_;
  int listenFd_ = -1;
  std::vector<int> accepted_;
};

TEST_F(PipeServer, MissingPipeFailsAtOnceNamingThePipe) {
  const SteadyTime start = SteadyClock::now();
  auto conn = DialPipe(path_, 5s);
  ASSERT_FALSE(conn);
  EXPECT_LT(SteadyClock::now() - start, 1s);
  EXPECT_EQ(conn.error().Message(), "dial unix " + path_ + ": connect: no such file or directory");
  EXPECT_FALSE(conn.error().IsTimeout());
}

TEST_F(PipeServer, BusyPipeIsRetriedUntilTimeout) {
  Listen(0);
  auto first = Dial();  // fills the backlog of a server that never accepts
  ASSERT_TRUE(first);
  const SteadyTime start = SteadyClock::now();
  auto conn = DialPipe(path_, 200ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().IsTimeout());
  EXPECT_EQ(conn.error().Message(), "dial unix " + path_ + ": i/o timeout");
  EXPECT_GE(SteadyClock::now() - start, 200ms);
}

TEST_F(PipeServer, ReadDeadlineTimesOutThenDataStillArrives) {
  Listen();
  auto conn = Dial();
  const int peer = Accept();
  char buf[16];
  conn->SetReadDeadline(SteadyClock::now() + 50ms);
  auto r = conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
  // Still timed out until the deadline is set anew.
  EXPECT_FALSE(conn->Read(buf));
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  conn->SetReadDeadline(std::nullopt);
  r = conn->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "hi");
}

TEST_F(PipeServer, PeerCloseIsEndOfStream) {
  Listen();
  auto conn = Dial();
  ::close(Accept());
  accepted_.clear();
  char buf[4];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsEndOfStream());
}

TEST_F(PipeServer, NewDeadlineCancelsPendingRead) {
  Listen();
  auto conn = Dial();
  Accept();
  const pid_t reader = testing::CurrentThreadID();
  std::thread t([&] {
    EXPECT_TRUE(testing::WaitUntilInPoll(reader));  // the read below is pending
    conn->SetReadDeadline(SteadyClock::now());
  });
  char buf[4];
  auto r = conn->Read(buf);  // no deadline when it starts
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
}

TEST_F(PipeServer, CloseWakesPendingReadAndLaterWritesFail) {
  Listen();
  auto conn = Dial();
  Accept();
  const pid_t reader = testing::CurrentThreadID();
  std::thread t([&] {
    EXPECT_TRUE(testing::WaitUntilInPoll(reader));  // the read below is pending
    EXPECT_FALSE(conn->Close());
  });
  char buf[4];
  EXPECT_FALSE(conn->Read(buf));
  t.join();
  EXPECT_TRUE(conn->Write(std::string_view("x")));
  EXPECT_FALSE(conn->Close());  // idempotent
}

TEST_F(PipeServer, WriteDeadlineWhenPeerDoesNotRead) {
  Listen();
  auto conn = Dial();
  Accept();
  conn->SetWriteDeadline(SteadyClock::now() + 100ms);
  const std::string chunk(1 << 20, 'x');
  Error err;
  for (int i = 0; i < 64 && !err; ++i) err = conn->Write(chunk);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTimeout());
}

// The token goes to whoever serves the socket, so a server run by another
// user must be refused before anything is sent.
TEST_F(PipeServer, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Listen();
    const char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(4);
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    char buf[64];
    // Exit code 0 only if the client sent nothing.
    ::_exit(::read(fd, buf, sizeof buf) == 0 ? 0 : 5);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  auto conn = DialPipe(path_, 2s);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("untrusted pipe server (uid 65534)"), std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace tavrin::platform
