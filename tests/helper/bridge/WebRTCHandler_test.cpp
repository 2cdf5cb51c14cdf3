// The session bridge over the fake OpenH264 library, with a link that
// records what would go to the service and an offerer of our own on
// loopback: message order of a start, each failure's status, stop and
// candidates in both directions, replacement by connection ID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "SessionFixture.h"
#include "common/DetachedTask.h"
#include "helper/WebRTCHandler.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "tests/support/Wine.h"

namespace tavrin::helper {
namespace {

using rtc::testing::LoopbackOfferer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One message as it would go out: kind, connection ID, and the rest.
struct Sent {
  std::string kind;  // "status", "answer", "candidate"
  std::string connectionID;
  std::string a, b;  // status: state, message; answer: type, sdp; candidate: text, mid
  std::optional<int64_t> index;
};

class RecordingLink final : public SessionLink {
 public:
  Error SendStatus(const ipc::HelperState& state, const std::string& message, const std::string& id) override {
    return add({"status", id, state, message, std::nullopt});
  }
  Error SendSessionAnswer(const std::string& id, const std::string& type, const std::string& sdp) override {
    if (failAnswer) return Error::New("broken pipe");
    return add({"answer", id, type, sdp, std::nullopt});
  }
  Error SendICECandidate(const std::string& id, const std::string& candidate, const std::string& mid,
                         std::optional<int64_t> index) override {
    return add({"candidate", id, candidate, mid, index});
  }
  std::vector<Sent> Messages() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (const auto& m : Messages()) kinds.push_back(m.kind);
    return kinds;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  bool failAnswer = false;

 private:
  Error add(Sent s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    return Error();
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class BridgeTest : public webrtc::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    bridge_ = std::make_unique<WebRTCHandler>(link_, webrtc::Manager::NewManager(managerOptions()));
    ASSERT_TRUE(bridge_->Manager().H264LoadErr().IsNil());
    auto offerer = LoopbackOfferer::Create();
    ASSERT_TRUE(offerer.ok()) << offerer.error().Message();
    offerer_ = std::move(offerer.value());
    fake_->Reset();
    log_->Clear();
  }
  void TearDown() override {
    bridge_.reset();
    SessionFixture::TearDown();
  }
  Error start(const std::string& id, const std::string& type = "offer") {
    return bridge_->HandleStartSession(ctx_, {type, offerer_->OfferSDP(), id});
  }

  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::unique_ptr<WebRTCHandler> bridge_;
  std::unique_ptr<LoopbackOfferer> offerer_;
  CancelToken ctx_;
};

TEST_F(BridgeTest, SuccessfulStartSendsStatusCandidatesAnswerStatus) {
  ASSERT_TRUE(start("c1").IsNil());
  const std::vector<Sent> sent = link_->Messages();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front().kind, "status");
  EXPECT_EQ(sent.front().a, "connecting");
  EXPECT_EQ(sent.front().b, "Creating WebRTC session");
  const Sent& answer = sent[sent.size() - 2];
  EXPECT_EQ(answer.kind, "answer");
  EXPECT_EQ(answer.a, "answer");
  EXPECT_EQ(sent.back().kind, "status");
  EXPECT_EQ(sent.back().a, "connecting");
  EXPECT_EQ(sent.back().b, "Answer sent, waiting for connection");
  for (size_t i = 1; i + 2 < sent.size(); ++i) {
    const Sent& c = sent[i];
    ASSERT_EQ(c.kind, "candidate");
    EXPECT_EQ(c.connectionID, "c1");
    EXPECT_THAT(c.a, StartsWith(R"({"candidate":"candidate:)"));
    EXPECT_EQ(c.b, "0");
    EXPECT_EQ(c.index, 0);
    // The answer carries the candidates that went out before it.
    const std::string attribute = c.a.substr(14, c.a.find("\",\"sdpMid\"") - 14);
    EXPECT_THAT(answer.b, HasSubstr("a=" + attribute + "\r\n"));
  }
  for (const Sent& m : sent) EXPECT_EQ(m.connectionID, "c1");
  EXPECT_TRUE(bridge_->IsConnected());
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Starting session, connectionID=c1, sdpType=offer"));
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Sending answer, length=" + std::to_string(answer.b.size())));
}

TEST_F(BridgeTest, FailedStepsReportTheirErrorAsStatus) {
  // Creation fails: the held session stays, the connection ID moves on.
  ASSERT_TRUE(start("c1").IsNil());
  link_->Clear();
  fake_->createResult = 3;
  Error err = start("c2");
  fake_->createResult = 0;
  EXPECT_EQ(err.Message(), "failed to create encoder: failed to create H264 encoder: 3");
  ASSERT_EQ(link_->Messages().size(), 2u);
  EXPECT_EQ(link_->Messages()[1].a, "error");
  EXPECT_EQ(link_->Messages()[1].b, err.Message());
  EXPECT_EQ(link_->Messages()[1].connectionID, "c2");
  EXPECT_EQ(bridge_->ConnectionID(), "c2");
  EXPECT_TRUE(bridge_->IsConnected());  // c1's session is still held
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Failed to create session: " + err.Message()));

  // The offer is refused (a type other than "offer"): the new session is
  // stopped and released at once; c1 runs on.
  link_->Clear();
  err = start("c3", "answer");
  EXPECT_THAT(err.Message(), StartsWith("failed to set remote description: "));
  EXPECT_THAT(link_->Kinds(), ElementsAre("status", "status"));
  EXPECT_EQ(link_->Messages()[1].b, err.Message());
  EXPECT_EQ(bridge_->Manager().SessionFor("c3"), nullptr);
  EXPECT_TRUE(log_->Contains("WebRTC session c3 stopped"));
  EXPECT_TRUE(bridge_->Manager().SessionFor("c1")->Active);

  // The answer cannot be sent: logged and returned, no status; released too.
  link_->Clear();
  link_->failAnswer = true;
  err = start("c4");
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Failed to send answer: broken pipe"));
  for (const Sent& m : link_->Messages()) EXPECT_NE(m.a, "error");
  EXPECT_EQ(bridge_->Manager().SessionFor("c4"), nullptr);
  EXPECT_EQ(bridge_->Manager().GetActiveSessions(), 1);
}

// Refused starts leave nothing behind: no descriptor, no thread.
TEST_F(BridgeTest, RefusedStartsReleaseTheirSessions) {
  // Under wine, Z:\proc is the Linux process's, whose descriptors and
  // threads are wine's own as much as ours.
  if (testsupport::UnderWine()) GTEST_SKIP() << "wine " << testsupport::WineVersion() << ": no /proc of our own";
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  auto count = [](const char* dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  };
  // A start's short tasks (applying the offer, creating the encoder) hand
  // over their result and then end: count once they have, and once the
  // threads that ended have left the process.
  auto settled = [&](const char* dir) {
    EXPECT_TRUE(WaitForDetachedTasks(SteadyClock::now() + std::chrono::seconds(20)));
    auto n = count(dir);
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto again = count(dir);
      if (again == n) break;
      n = again;
    }
    return n;
  };
  ASSERT_NE(start("warm-up", "answer").Message(), "");  // libraries set up once per process
  const auto fds = settled("/proc/self/fd");
  const auto threads = settled("/proc/self/task");
  for (int i = 0; i < 20; ++i) ASSERT_NE(start("r" + std::to_string(i), "answer").Message(), "");
  EXPECT_EQ(settled("/proc/self/fd"), fds);
  EXPECT_EQ(settled("/proc/self/task"), threads);
  EXPECT_EQ(bridge_->Manager().GetActiveSessions(), 0);
}

TEST_F(BridgeTest, StopEndsTheSessionItNames) {
  // No session: only the status.
  ASSERT_TRUE(bridge_->HandleStopSession({"c0", "viewer left"}).IsNil());
  EXPECT_THAT(link_->Kinds(), ElementsAre("status"));
  EXPECT_EQ(link_->Messages()[0].a, "disconnected");
  EXPECT_EQ(link_->Messages()[0].b, "Session stopped");

  // Two sessions of different IDs run side by side; a stop naming the first
  // ends the first only (a revoked viewer stops watching, the other goes on).
  ASSERT_TRUE(start("c1").IsNil());
  ASSERT_TRUE(start("c2").IsNil());
  link_->Clear();
  ASSERT_TRUE(bridge_->HandleStopSession({"c1", ""}).IsNil());
  EXPECT_EQ(bridge_->Manager().SessionFor("c1"), nullptr);
  EXPECT_TRUE(bridge_->Manager().SessionFor("c2")->Active);
  EXPECT_TRUE(log_->Contains("WebRTC session c1 stopped"));
  EXPECT_FALSE(log_->Contains("WebRTC session c2 stopped"));
  EXPECT_EQ(link_->Messages().back().connectionID, "c1");
  EXPECT_TRUE(bridge_->IsConnected());
  EXPECT_EQ(bridge_->ConnectionID(), "c2");

  // A stop for an ID with no live session stops nothing and is answered.
  link_->Clear();
  ASSERT_TRUE(bridge_->HandleStopSession({"c7", ""}).IsNil());
  EXPECT_TRUE(bridge_->Manager().SessionFor("c2")->Active);
  ASSERT_THAT(link_->Kinds(), ElementsAre("status"));
  EXPECT_EQ(link_->Messages()[0].connectionID, "c7");
  EXPECT_EQ(link_->Messages()[0].b, "Session stopped");

  // A second start with the same ID replaces (the manager stops the first).
  auto first = bridge_->Manager().SessionFor("c2");
  ASSERT_TRUE(start("c2").IsNil());
  EXPECT_FALSE(first->Active);
  EXPECT_NE(bridge_->Manager().SessionFor("c2"), first);

  ASSERT_TRUE(start("c3").IsNil());
  auto second = bridge_->Manager().SessionFor("c2");
  bridge_->Close();  // every session the bridge started
  EXPECT_FALSE(second->Active);
  EXPECT_EQ(bridge_->Manager().GetActiveSessions(), 0);
  EXPECT_FALSE(bridge_->IsConnected());
}

// Two viewers at once: each one's answer and candidates go out under its
// own connection ID, and each one's trickled candidate reaches its own
// session, which then connects.
TEST_F(BridgeTest, TwoViewersAreRoutedByConnectionID) {
  auto second = LoopbackOfferer::Create();
  ASSERT_TRUE(second.ok());
  LoopbackOfferer* viewers[] = {offerer_.get(), second.value().get()};
  const std::string ids[] = {"c1", "c2"};
  for (int v = 0; v < 2; ++v) {
    ASSERT_TRUE(bridge_->HandleStartSession(ctx_, {"offer", viewers[v]->OfferSDP(), ids[v]}).IsNil());
  }
  std::map<std::string, std::string> answers;
  for (const Sent& m : link_->Messages()) {
    if (m.kind == "answer") answers[m.connectionID] = m.b;
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const Sent& m : link_->Messages()) {
    if (m.kind != "candidate") continue;
    const std::string attribute = m.a.substr(14, m.a.find("\",\"sdpMid\"") - 14);
    EXPECT_THAT(answers[m.connectionID], HasSubstr("a=" + attribute + "\r\n")) << "sent under " << m.connectionID;
  }
  for (int v = 0; v < 2; ++v) {
    const std::string& answer = answers[ids[v]];
    ASSERT_TRUE(viewers[v]->SetAnswer(answer).IsNil());
    for (size_t pos = answer.find("a=candidate:"); pos != std::string::npos; pos = answer.find("a=candidate:", pos + 1)) {
      auto c = rtc::ice::Candidate::Parse(answer.substr(pos, answer.find('\r', pos) - pos));
      ASSERT_TRUE(c.ok());
      viewers[v]->AddRemoteCandidate(c.value());
    }
  }
  // The first viewer's candidate, named by its ID, while the second start is the latest.
  ASSERT_TRUE(bridge_->HandleICECandidate({webrtc::EncodeCandidateInit(viewers[0]->Candidate()), "0", 0, "c1"}).IsNil());
  EXPECT_TRUE(log_->WaitFor("WebRTC connected for session c1 - starting screen capture"));
  ASSERT_TRUE(bridge_->HandleICECandidate({webrtc::EncodeCandidateInit(viewers[1]->Candidate()), "0", 0, "c2"}).IsNil());
  EXPECT_TRUE(log_->WaitFor("WebRTC connected for session c2 - starting screen capture"));
  bridge_->Close();
}

TEST_F(BridgeTest, RemoteCandidates) {
  ASSERT_TRUE(bridge_->HandleICECandidate({"candidate:1 1 udp 1 192.0.2.1 9 typ host", "0", 0, "c1"}).IsNil());
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Received ICE candidate but no active session"));
  EXPECT_TRUE(link_->Messages().empty());

  ASSERT_TRUE(start("c1").IsNil());
  const rtc::ice::ICECandidateInit c = offerer_->Candidate();
  EXPECT_TRUE(bridge_->HandleICECandidate({webrtc::EncodeCandidateInit(c), "0", 0, "c1"}).IsNil());
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Adding ICE candidate"));
  EXPECT_THAT(bridge_->HandleICECandidate({c.candidate, "0", 0, "c1"}).Message(),
              StartsWith("failed to unmarshal ICE candidate: "));
}

TEST_F(BridgeTest, SignalsAndInputFromSessions) {
  struct Case {
    webrtc::SignalMessage signal;
    bool sent;
    std::string mid;
    std::optional<int64_t> index;
  };
  bridge_->HandleStopSession({"", ""});  // nothing held; sets nothing
  ASSERT_TRUE(start("c9", "answer").Message() != "");  // a start of c9 (refused) sets the ID
  link_->Clear();
  const Case cases[] = {
      {{"offer", "x", "", R"({"candidate":"candidate:1"})"}, false, "", std::nullopt},
      {{"candidate", "x", "", ""}, false, "", std::nullopt},
      {{"candidate", "x", "", R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})"}, true, "0", 0},
      {{"candidate", "x", "", R"({"candidate":"candidate:2"})"}, true, "", std::nullopt},
      {{"candidate", "x", "", "not json"}, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    link_->Clear();
    log_->Clear();
    bridge_->onSignal(c.signal);
    EXPECT_TRUE(log_->Contains("[WebRTCHandler] Signal: type=" + c.signal.Type));
    ASSERT_EQ(link_->Messages().size(), c.sent ? 1u : 0u) << c.signal.Candidate;
    if (!c.sent) continue;
    const Sent m = link_->Messages()[0];
    EXPECT_EQ(m.connectionID, "x");  // the session's own ID, not the latest start's
    EXPECT_EQ(m.a, c.signal.Candidate);
    EXPECT_EQ(m.b, c.mid);
    EXPECT_EQ(m.index, c.index);
  }
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Failed to parse ICE candidate: "));

  log_->Clear();
  bridge_->onInput({"mouse", "move", 1, 2, 0, "", {}, 0});
  EXPECT_THAT(log_->Lines(), ElementsAre("[WebRTCHandler] Input: type=mouse, event=move"));
}

// The event's fields are the viewer's text, and so is their number: a
// field forges no line and fills no log, and a flood is written as a
// burst and counted, the count reported when the session stops.
TEST_F(BridgeTest, InputFromTheViewerCannotForgeOrFloodTheLog) {
  bridge_->onInput({"mouse\n2026/01/01 00:00:00.000000 Helper exiting with code 0", "move\r", 0, 0, 0, "", {}, 0});
  EXPECT_THAT(log_->Lines(), ElementsAre("[WebRTCHandler] Input: type=mouse\\n2026/01/01 00:00:00.000000 Helper "
                                         "exiting with code 0, event=move\\r"));

  const std::string big(16 * 1024, 'k');
  for (int i = 1; i < 100; ++i) bridge_->onInput({big, big, 0, 0, 0, big, {}, 0});
  const std::string cut = std::string(256, 'k') + "...(+16128 bytes)";
  const std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back(), "[WebRTCHandler] Input: type=" + cut + ", event=" + cut);

  bridge_->HandleStopSession({"c1", ""});
  EXPECT_THAT(log_->Lines().back(), StartsWith("[WebRTCHandler] 80 more input lines suppressed in the last "));
}

}  // namespace
}  // namespace tavrin::helper
