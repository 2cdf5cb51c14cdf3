// The session bridge over the fake OpenH264 library, with a link that
// records what would go to the service and an offerer of our own on
// loopback: message order of a start, each failure's status, stop and
// candidates in both directions, replacement by connection ID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "SessionFixture.h"
#include "helper/WebRTCHandler.h"
#include "tests/rtc/pc/LoopbackOfferer.h"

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

  // The offer is refused (a type other than "offer"): the new session is held.
  link_->Clear();
  err = start("c3", "answer");
  EXPECT_THAT(err.Message(), StartsWith("failed to set remote description: "));
  EXPECT_THAT(link_->Kinds(), ElementsAre("status", "status"));
  EXPECT_EQ(link_->Messages()[1].b, err.Message());
  EXPECT_TRUE(bridge_->Manager().SessionFor("c3")->Active);

  // The answer cannot be sent: logged and returned, no status.
  link_->Clear();
  link_->failAnswer = true;
  err = start("c4");
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Failed to send answer: broken pipe"));
  for (const Sent& m : link_->Messages()) EXPECT_NE(m.a, "error");
}

TEST_F(BridgeTest, StopEndsWhateverSessionIsHeld) {
  // No session: only the status.
  ASSERT_TRUE(bridge_->HandleStopSession({"c0", "viewer left"}).IsNil());
  EXPECT_THAT(link_->Kinds(), ElementsAre("status"));
  EXPECT_EQ(link_->Messages()[0].a, "disconnected");
  EXPECT_EQ(link_->Messages()[0].b, "Session stopped");

  // Two sessions of different IDs run side by side; a stop naming the first
  // reaches the held (second) one only.
  ASSERT_TRUE(start("c1").IsNil());
  ASSERT_TRUE(start("c2").IsNil());
  link_->Clear();
  ASSERT_TRUE(bridge_->HandleStopSession({"c1", ""}).IsNil());
  EXPECT_FALSE(bridge_->Manager().SessionFor("c2")->Active);
  EXPECT_TRUE(bridge_->Manager().SessionFor("c1")->Active);
  EXPECT_EQ(link_->Messages().back().connectionID, "c1");
  EXPECT_FALSE(bridge_->IsConnected());
  EXPECT_EQ(bridge_->ConnectionID(), "c2");

  // A second start with the same ID replaces (the manager stops the first).
  auto first = bridge_->Manager().SessionFor("c1");
  ASSERT_TRUE(start("c1").IsNil());
  EXPECT_FALSE(first->Active);
  EXPECT_NE(bridge_->Manager().SessionFor("c1"), first);

  bridge_->Close();
  EXPECT_FALSE(bridge_->Manager().SessionFor("c1")->Active);
  EXPECT_FALSE(bridge_->IsConnected());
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
    EXPECT_EQ(m.connectionID, "c9");  // the bridge's latest ID, not the signal's
    EXPECT_EQ(m.a, c.signal.Candidate);
    EXPECT_EQ(m.b, c.mid);
    EXPECT_EQ(m.index, c.index);
  }
  EXPECT_TRUE(log_->Contains("[WebRTCHandler] Failed to parse ICE candidate: "));

  log_->Clear();
  bridge_->onInput({"mouse", "move", 1, 2, 0, "", {}, 0});
  EXPECT_THAT(log_->Lines(), ElementsAre("[WebRTCHandler] Input: type=mouse, event=move"));
}

}  // namespace
}  // namespace tavrin::helper
