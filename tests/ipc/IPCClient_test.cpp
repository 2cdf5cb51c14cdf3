#include "ipc/IPCClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/GoFormat.h"
#include "platform/Process.h"
#include "tests/ipc/FakeService.h"
#ifdef __linux__
#include "tests/support/ThreadProbe.h"
#endif

namespace tavrin::ipc {
namespace {

// The calling thread's kernel ID, for the handshakes read from Linux's
// /proc; elsewhere no handshake reads it.
#ifdef __linux__
long ThisThread() { return tavrin::testing::CurrentThreadID(); }
#else
long ThisThread() { return 1; }
#endif

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeService;

// Short poll and heartbeat periods keep the tests quick; the logic is the
// same at the production values.
ClientTimings fastTimings() {
  ClientTimings t;
  t.connectTimeout = 2s;
  t.retryDelay = 50ms;
  t.authTimeout = 2s;
  t.readPoll = 50ms;
  t.writeTimeout = 200ms;
  t.heartbeatInterval = 1h;
  return t;
}

class IPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetSink(log_); }
  void TearDown() override { logging::SetSink(nullptr); }

  std::unique_ptr<IPCClient> MakeClient(ClientTimings timings = fastTimings()) {
    return std::make_unique<IPCClient>(3, "s3cret", service_.Path(), timings);
  }
  // Connects a client and accepts it on the service side.
  std::unique_ptr<IPCClient> Connected(ClientTimings timings = fastTimings()) {
    auto client = MakeClient(timings);
    EXPECT_FALSE(client->Connect(ctx_));
    EXPECT_TRUE(service_.Accept());
    return client;
  }
  // Runs the message loop on a thread of its own (loopThread_ names it).
  std::future<Error> StartLoop(IPCClient& client) {
    return std::async(std::launch::async, [&] {
      loopThread_ = ThisThread();
      return client.Start(ctx_);
    });
  }

  std::atomic<long> loopThread_{0};
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  FakeService service_;
  CancelToken ctx_;
};

TEST_F(IPCClientTest, AuthenticateOutcomes) {
  const struct {
    const char* reply;  // nullptr: the service stays silent
    const char* wantErr;  // nullptr: success
  } cases[] = {
      {R"({"type":"auth_ok","requestId":"auth-1","payload":{"capabilities":["screen","input"],"expiresAt":"2026-12-15T10:04:05Z"}})",
       nullptr},
      {R"({"type":"error","requestId":"auth-1","error":"invalid token"})", "auth failed: invalid token"},
      {R"({"type":"auth_ok","error":"expired"})", "auth failed: expired"},
      {R"({"type":"status"})", "unexpected response type: status"},
      {R"({"type":"auth_ok","payload":"x"})", "failed to parse auth response: "},
      {R"(not json)", "failed to read auth response: invalid JSON: "},
      {nullptr, "failed to read auth response: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "(silence)");
    ClientTimings t = fastTimings();
    t.authTimeout = 100ms;
    auto client = Connected(t);
    std::thread service([&] {
      auto auth = service_.ReadLine();
      ASSERT_TRUE(auth);
      EXPECT_EQ(*auth, R"({"type":"auth","requestId":"auth-1","payload":{"token":"s3cret","sessionId":3,"pid":)" +
                           std::to_string(platform::CurrentProcessID()) + "}}");
      if (c.reply) service_.Send(c.reply);
    });
    const Error err = client->Authenticate();
    service.join();
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(log_->Contains(
          "[IPC Client] Authenticated, capabilities: [screen input], expires: 2026-12-15 10:04:05 +0000 UTC"));
    } else {
      EXPECT_EQ(err.Message().rfind(c.wantErr, 0), 0u) << err.Message();
    }
    if (c.reply == nullptr) {
      EXPECT_TRUE(err.IsTimeout());
    }
    service_.CloseClient();
  }
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Each incoming message is followed by a sentinel that always gets an error
// reply, so "no reply" is observable as the sentinel's reply coming next.
TEST_F(IPCClientTest, DispatchTable) {
  const std::string sentinel = R"({"type":"stop_session","requestId":"sentinel"})";
  const std::string sentinelReply = R"({"type":"error","requestId":"sentinel","error":"no stop session handler"})";
  const struct {
    std::string in;
    std::string reply;  // empty: none
    std::string logged;  // empty: nothing checked
  } cases[] = {
      {R"({"type":"heartbeat_ack"})", "", ""},
      {R"({"type":"auth_ok","requestId":"auth-1"})", "", ""},
      {R"({"type":"mystery","requestId":"r0"})", "", "[IPC Client] Unknown message type: mystery"},
      {R"({"type":"shutdown","payload":{"reason":"bye","timeout":5000000000}})", "", ""},
      {R"({"type":"ice_candidate","requestId":"r1","payload":{"candidate":"c","connectionId":"k"}})",
       R"({"type":"error","requestId":"r1","error":"no ICE candidate handler"})",
       "[IPC Client] Error handling message type=ice_candidate: no ICE candidate handler"},
      {R"({"type":"start_session","requestId":"r2","payload":{"sdp":"v=0","connectionId":"c1"}})",
       R"({"type":"error","requestId":"r2","error":"callback says no to c1"})", ""},
      {R"({"type":"start_session","payload":"just a string"})", "{\"type\":\"error\",\"error\":\"", ""},
  };
  auto client = Connected();
  std::vector<std::string> shutdownReasons;
  client->SetHandlers(
      [](const StartSessionPayload& p) { return Error::New("callback says no to " + p.ConnectionID); }, nullptr,
      nullptr, [&](const ShutdownPayload& p) { shutdownReasons.push_back(p.Reason + "/" + FormatDuration(p.Timeout)); });
  auto loop = StartLoop(*client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    service_.Send(c.in);
    service_.Send(sentinel);
    if (!c.reply.empty()) {
      auto got = service_.ReadLine();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->rfind(c.reply, 0), 0u) << *got;
    }
    EXPECT_EQ(service_.ReadLine(), sentinelReply);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_->Contains(c.logged));
    }
  }
  EXPECT_EQ(shutdownReasons, std::vector<std::string>{"bye/5s"});
  client->Close();
  EXPECT_FALSE(loop.get());  // the stop signal ends the loop with success
}

TEST_F(IPCClientTest, ServiceClosingEndsLoopWithServiceDisconnected) {
  auto client = Connected();
  auto loop = StartLoop(*client);
  service_.CloseClient();
  const Error err = loop.get();
  EXPECT_EQ(err.Message(), "service disconnected");
  EXPECT_TRUE(err.IsEndOfStream());
  EXPECT_TRUE(log_->Contains("[IPC Client] Service disconnected"));
}

TEST_F(IPCClientTest, EmptyLineEndsLoopWithInvalidJSON) {
  auto client = Connected();
  auto loop = StartLoop(*client);
  service_.SendRaw("\n");
  const Error err = loop.get();
  EXPECT_EQ(err.Message().rfind("invalid JSON: ", 0), 0u) << err.Message();
}

// A line is capped at 1 MiB, line feed included: one at the cap is a
// message, one byte more ends the loop before the line is complete.
TEST_F(IPCClientTest, LinesAreCappedAtOneMebibyte) {
  const std::string message = R"({"type":"stop_session","requestId":"big"})";
  const size_t padding = kMaxLineBytes - message.size() - 1;
  auto client = Connected();
  auto loop = StartLoop(*client);
  service_.Send(message + std::string(padding, ' '));  // JSON allows the trailing spaces
  EXPECT_EQ(service_.ReadLine(), R"({"type":"error","requestId":"big","error":"no stop session handler"})");
  service_.SendRaw(std::string(kMaxLineBytes, ' '));  // no line feed yet
  const Error err = loop.get();
  EXPECT_EQ(err.Message(), "line exceeds 1048576 bytes");
  EXPECT_FALSE(err.IsTimeout());
}

TEST_F(IPCClientTest, LineSplitAcrossReadDeadlinesIsKeptWhole) {
  auto client = Connected();
  std::vector<std::string> reasons;
  client->SetHandlers(nullptr, nullptr, nullptr, [&](const ShutdownPayload& p) { reasons.push_back(p.Reason); });
  auto loop = StartLoop(*client);
  service_.SendRaw(R"({"type":"shutdown","payl)");
#ifdef __linux__
  // Handshake: the client has read the first piece, then waited out at
  // least two 50 ms read deadlines (each ends a wait in poll; with no data
  // coming, only a deadline can).
  using tavrin::testing::InPoll;
  using tavrin::testing::VoluntarySwitches;
  using tavrin::testing::WaitFor;
  ASSERT_TRUE(WaitFor([&] { return loopThread_ != 0 && service_.Unread() == 0; }));
  const pid_t tid = static_cast<pid_t>(loopThread_.load());
  ASSERT_TRUE(tavrin::testing::WaitUntilInPoll(tid));
  const long mark = VoluntarySwitches(tid);
  ASSERT_TRUE(WaitFor([&] { return VoluntarySwitches(tid) >= mark + 3 && InPoll(tid); }));
#else
  // A named pipe's server end cannot tell what the client has read, nor
  // can a test see where another thread waits: give several 50 ms read
  // deadlines time to pass. On a slow machine fewer may pass; the test then
  // proves less but does not fail.
  std::this_thread::sleep_for(300ms);
#endif
  service_.SendRaw(R"(oad":{"reason":"split"}})" "\n");
  service_.Send(R"({"type":"stop_session","requestId":"after"})");
  EXPECT_EQ(service_.ReadLine(), R"({"type":"error","requestId":"after","error":"no stop session handler"})");
  EXPECT_EQ(reasons, std::vector<std::string>{"split"});
  client->Close();
  EXPECT_FALSE(loop.get());
}

TEST_F(IPCClientTest, CancellationEndsLoopWithinAPoll) {
  auto client = Connected();
  auto loop = StartLoop(*client);
  ctx_.Cancel();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get().Message(), "context canceled");
}

TEST_F(IPCClientTest, HeartbeatsCarryOnlyTimestampAndSessionID) {
  ClientTimings t = fastTimings();
  t.heartbeatInterval = 50ms;
  auto client = Connected(t);
  auto loop = StartLoop(*client);
  for (int i = 0; i < 2; ++i) {
    auto line = service_.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(R"({"type":"heartbeat","payload":{"timestamp":")", 0), 0u) << *line;
    EXPECT_NE(line->find(R"(","sessionId":3}})"), std::string::npos) << *line;
  }
  client->Close();
  EXPECT_FALSE(loop.get());
}

TEST_F(IPCClientTest, FailedWriteIsPermanent) {
  auto client = Connected();  // the service never reads: the socket buffer fills
  const std::string big(4 << 20, 'x');
  Error first;
  for (int i = 0; i < 16 && !first; ++i) first = client->SendSessionAnswer("c", "answer", big);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.IsTimeout());
  const Error later = client->SendStatus("ready", "Helper ready", "");
  EXPECT_EQ(later.Message(), first.Message());
}

TEST_F(IPCClientTest, SendBeforeConnectAndAfterClose) {
  auto client = MakeClient();
  EXPECT_EQ(client->SendStatus("ready", "", "").Message(), "not connected");
  EXPECT_FALSE(client->Close());
  client = Connected();
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());  // second Close: success, nothing closed again
  const Error err = client->SendStatus("ready", "", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message(), "not connected");  // the closed connection's own error
}

TEST_F(IPCClientTest, ConnectRetriesThenGivesUp) {
  ClientTimings t = fastTimings();
  t.connectTimeout = 300ms;
  t.retryDelay = 100ms;
  auto client = std::make_unique<IPCClient>(3, "s3cret", service_.Path() + ".absent", t);
  const Error err = client->Connect(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to connect to pipe after 300ms: " +
                               tavrin::testsupport::TestPipeServer::MissingPipeError(service_.Path() + ".absent"));
  int attempts = 0;
  for (const auto& l : log_->Lines()) attempts += l.rfind("[IPC Client] Connection attempt failed: ", 0) == 0;
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 4);
}

TEST_F(IPCClientTest, ConnectWithCancelledTokenFailsBeforeDialling) {
  ctx_.Cancel();
  auto client = MakeClient();
  EXPECT_EQ(client->Connect(ctx_).Message(), "context canceled");
}

}  // namespace
}  // namespace tavrin::ipc
