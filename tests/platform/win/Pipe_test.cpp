/*
 * Exercises the client end of a named pipe against real server instances: dialling, deadlines,
 * closing, and which server user is accepted. PipeTest cases start from a connected pair, while
 * the dial tests create bare instances themselves to control when the pipe is missing, busy or
 * free. Tests that need a blocked call either set a deadline or use a second thread to interrupt
 * it. Errors convert to true, so a false result from Write or Close means success.
 */
#include "platform/Pipe.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/win/PipeTrust.h"
#include "platform/win/WinText.h"
#include "tests/support/TestPipeServer.h"
#include "tests/support/Wine.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using tavrin::testsupport::TestPipeServer;

// The process id separates parallel test runs and the counter separates tests within one run.
std::string uniquePipeName() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tavrin-pipe-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// A server instance that is never connected explicitly: a client dialling
// it takes it, and with maxInstances in use every later dial is busy.
HANDLE listeningInstance(const std::string& name, DWORD maxInstances) {
  return ::CreateNamedPipeW(win::Widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, maxInstances,
                            4096, 4096, 0, nullptr);
}

// Gives each test a fresh connected pair. The dial comes before Accept on the same thread, so it
// relies on the server's instance existing once Create returns.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TestPipeServer::Create();
    auto conn = DialPipe(server_->Name(), 2s);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(conn.value());
    ASSERT_TRUE(server_->Accept());
  }
  std::unique_ptr<TestPipeServer> server_;
  std::unique_ptr<PipeConnection> conn_;
};

TEST(Pipe, MissingPipeFailsAtOnceNamingThePipe) {
  const std::string name = uniquePipeName();
  const SteadyTime start = SteadyClock::now();
  auto conn = DialPipe(name, 5s);
  ASSERT_FALSE(conn);
  // Far below the 5s allowed: only a busy pipe is worth waiting for, a missing one is not.
  EXPECT_LT(SteadyClock::now() - start, 1s);
  EXPECT_EQ(conn.error().Message(), "open " + name + ": " + win::SystemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(conn.error().IsTimeout());
}

TEST(Pipe, BusyPipeIsRetriedUntilAnInstanceIsFree) {
  const std::string name = uniquePipeName();
  // The limit of 2 leaves room for the instance added later; until then the single one is taken
  // and the pipe is busy.
  HANDLE first = listeningInstance(name, 2);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  auto taken = DialPipe(name, 2s);  // takes the only instance
  ASSERT_TRUE(taken) << taken.error().Message();
  HANDLE second = INVALID_HANDLE_VALUE;
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    second = listeningInstance(name, 2);
  });
  const SteadyTime start = SteadyClock::now();
  auto conn = DialPipe(name, 5s);
  // Joined before the assertion, which may return early: destroying a joinable thread would end
  // the program. It also makes reading second race-free.
  later.join();
  ASSERT_TRUE(conn) << conn.error().Message();
  // Less than the 150ms sleep, because that sleep may begin before start is taken.
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  ::CloseHandle(second);
  ::CloseHandle(first);
}

TEST(Pipe, BusyPipeTimesOut) {
  const std::string name = uniquePipeName();
  HANDLE only = listeningInstance(name, 1);
  ASSERT_NE(only, INVALID_HANDLE_VALUE);
  auto taken = DialPipe(name, 2s);
  ASSERT_TRUE(taken) << taken.error().Message();
  const SteadyTime start = SteadyClock::now();
  auto conn = DialPipe(name, 200ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().IsTimeout());
  EXPECT_EQ(conn.error().Message(), "open " + name + ": i/o timeout");
  // A busy dial has to use up its whole allowance before giving up.
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  ::CloseHandle(only);
}

TEST_F(PipeTest, ReadDeadlineTimesOutThenDataStillArrives) {
  char buf[16];
  conn_->SetReadDeadline(SteadyClock::now() + 50ms);
  auto r = conn_->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
  // An expired deadline keeps failing reads at once; it is not used up by the first timeout.
  EXPECT_FALSE(conn_->Read(buf));  // still timed out until set anew
  ASSERT_TRUE(server_->Send("hi"));
  // nullopt removes the deadline. The data was sent first, so the read that follows has something
  // to return.
  conn_->SetReadDeadline(std::nullopt);
  r = conn_->Read(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(buf, *r), "hi");
}

TEST_F(PipeTest, NewDeadlineCancelsPendingRead) {
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    // A deadline of now has to reach a read that is already blocked, not just later ones.
    conn_->SetReadDeadline(SteadyClock::now());
  });
  char buf[4];
  auto r = conn_->Read(buf);  // no deadline when it starts
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
}

TEST_F(PipeTest, WriteDeadlineInterruptsPendingWrite) {
  conn_->SetWriteDeadline(SteadyClock::now() + 100ms);
  const std::string chunk(1 << 20, 'x');  // far beyond the pipe's buffer; the server never reads
  Error err;
  // At most 64 MiB is offered; the loop stops at the first error, which should be the deadline's.
  for (int i = 0; i < 64 && !err; ++i) err = conn_->Write(chunk);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTimeout()) << err.Message();
}

TEST_F(PipeTest, ServerClosingIsEndOfStream) {
  ASSERT_TRUE(server_->Send("last"));
  server_->CloseClient();
  char buf[16];
  auto r = conn_->Read(buf);  // what was sent before the close still arrives
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(buf, *r), "last");
  // With the buffered bytes drained, the closed pipe reports end of stream instead of a plain
  // failure.
  r = conn_->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsEndOfStream()) << r.error().Message();
}

TEST_F(PipeTest, CloseWakesPendingReadAndLaterCallsFail) {
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(conn_->Close());
  });
  char buf[4];
  auto r = conn_->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  // A read woken by Close must be distinguishable from one that ran out of time.
  EXPECT_FALSE(r.error().IsTimeout());
  EXPECT_TRUE(conn_->Write(std::string_view("x")));
  EXPECT_FALSE(conn_->Close());  // idempotent
}

TEST_F(PipeTest, BytesCrossBothWays) {
  ASSERT_FALSE(conn_->Write(std::string_view("ping\n")));
  EXPECT_EQ(server_->Receive(), "ping\n");
}

// Who may serve the pipe: the system or our own user, nobody else.
TEST(PipeTrust, OnlyLocalSystemOrOwnUser) {
  auto sid = [](WELL_KNOWN_SID_TYPE type) {
    // Sized for the largest possible SID, so one buffer fits each type requested.
    std::vector<uint8_t> buf(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(buf.size());
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, buf.data(), &size));
    return buf;
  };
  auto system = sid(WinLocalSystemSid);
  auto everyone = sid(WinWorldSid);
  auto admins = sid(WinBuiltinAdministratorsSid);
  auto service = sid(WinLocalServiceSid);
  // The own user is deliberately a different SID, so acceptance can come only from the server
  // being the system.
  EXPECT_TRUE(win::TrustedServerUser(system.data(), everyone.data()));
  EXPECT_TRUE(win::TrustedServerUser(admins.data(), admins.data()));  // "our own user"
  EXPECT_FALSE(win::TrustedServerUser(everyone.data(), admins.data()));
  EXPECT_FALSE(win::TrustedServerUser(service.data(), admins.data()));
  EXPECT_FALSE(win::TrustedServerUser(nullptr, admins.data()));
  // A missing SID on either side means refusal, even when the other is present.
  EXPECT_FALSE(win::TrustedServerUser(everyone.data(), nullptr));
}

// The dial announces the anonymous level: a server impersonating us gets
// no token to act with.
TEST(Pipe, ServerCannotImpersonateTheClient) {
  if (tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << "wine " << tavrin::testsupport::WineVersion() << " ignores SQOS impersonation levels";
  }
  const std::string name = uniquePipeName();
  HANDLE server = listeningInstance(name, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto conn = DialPipe(name, 2s);
  ASSERT_TRUE(conn) << conn.error().Message();
  // Supplies the byte the server has to read before it may impersonate.
  ASSERT_FALSE((*conn)->Write(std::string_view("x")));
  char b;
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(server, &b, 1, &n, nullptr));  // impersonation needs a first read
  ASSERT_TRUE(::ImpersonateNamedPipeClient(server));
  HANDLE token = nullptr;
  // TRUE checks access as the process, not as the impersonated client, so the failure comes from
  // the token's level.
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Saved at once, since the calls below may overwrite the thread's last error. The thread also
  // reverts before any expectation runs.
  const DWORD err = ::GetLastError();
  ::RevertToSelf();
  if (opened) ::CloseHandle(token);
  EXPECT_FALSE(opened);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_CANT_OPEN_ANONYMOUS));
  ::CloseHandle(server);
}

}  // namespace
}  // namespace tavrin::platform
