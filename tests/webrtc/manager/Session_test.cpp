// Sessions against the fake OpenH264 library and an offerer of our own on
// loopback: Stop, the negotiation operations with their errors, and a whole
// connection that streams the (fake) screen and answers key-frame requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SessionFixture.h"
#include "common/Str.h"
#include "rtc/rtcp/PictureLossIndication.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "tests/support/Files.h"
#include "webrtc/Manager.h"

namespace tavrin::webrtc {
namespace {

using namespace std::chrono_literals;
using rtc::testing::LoopbackOfferer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

SteadyTime within(Nanoseconds d) { return SteadyClock::now() + d; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SessionTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    manager_ = Manager::NewManager(managerOptions());
    ASSERT_TRUE(manager_->H264LoadErr().IsNil()) << manager_->H264LoadErr().Message();
    fake_->Reset();
    log_->Clear();
  }
  std::shared_ptr<Session> create(const std::string& id = "c1") {
    auto s = manager_->CreateSession(
        {id, {}, "medium"},
        [this](const SignalMessage& m) {
          std::lock_guard lock(mu_);
          signals_.push_back(m);
        },
        nullptr);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s.value() : nullptr;
  }
  std::vector<SignalMessage> signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }

  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<SignalMessage> signals_;
};

TEST_F(SessionTest, StopRunsOnceAndClosesEverything) {
  std::shared_ptr<Session> s = create();
  ASSERT_NE(s, nullptr);
  s->Stop();
  s->Stop();
  EXPECT_FALSE(s->Active);
  EXPECT_EQ(log_->Count("WebRTC session c1 stopped"), 1);
  EXPECT_EQ(fake_->destroys, 1);
  EXPECT_EQ(s->PeerConnection().ConnectionState(), rtc::PeerConnectionState::Closed);
  EXPECT_TRUE(log_->WaitFor("WebRTC connection closed for session c1"));
  EXPECT_EQ(manager_->SessionFor("c1"), s);  // Stop leaves it in the map
}

TEST_F(SessionTest, OfferIsCopiedUnfilteredAndAppliedWithoutItsMDNSCandidates) {
  std::shared_ptr<Session> s = create();
  auto offerer = LoopbackOfferer::Create();
  ASSERT_TRUE(offerer.ok()) << offerer.error().Message();
  std::string offer = offerer.value()->OfferSDP();
  const std::string mdns = "a=candidate:9 1 udp 2122260223 6b1a1c2e-0000-4000-8000-000000000001.local 50000 typ host";
  offer.insert(offer.find("a=mid:"), mdns + "\r\n");

  ASSERT_TRUE(s->SetRemoteDescription("offer", offer).IsNil());
  EXPECT_EQ(readFile(dir_ + "/last_sdp.txt"), offer);
  if (const auto mode = testsupport::FileMode(dir_ + "/last_sdp.txt")) {
    EXPECT_EQ(*mode & 0777, 0600u);
  }
  const std::vector<std::string> want = {
      "[WebRTC] SetRemoteDescription called, type=offer, sdp length=" + std::to_string(offer.size()),
      "[WebRTC] SDP written to " + dir_ + "/last_sdp.txt",
      "[WebRTC] Filtering mDNS candidate: " + mdns.substr(0, 80) + "...(+8 bytes)",
      "[WebRTC] Filtered 1 mDNS candidates from SDP",
      "[WebRTC] After filtering, sdp length=" + std::to_string(offer.size() - mdns.size() - 2),
      "[WebRTC] SetRemoteDescription: sdpTypeEnum=offer",
      "[WebRTC] SetRemoteDescription: Calling PeerConnection.SetRemoteDescription...",
      "[WebRTC] SetRemoteDescription: returned, err=<nil>",
      "[WebRTC] SetRemoteDescription: Success",
  };
  std::vector<std::string> lines = log_->Lines();
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("[WebRTC] SetRemoteDescription", 0) != 0 &&
                                                               l.rfind("[WebRTC] SDP", 0) != 0 &&
                                                               l.rfind("[WebRTC] Filter", 0) != 0 &&
                                                               l.rfind("[WebRTC] After", 0) != 0; }),
              lines.end());
  EXPECT_EQ(lines, want);
}

TEST_F(SessionTest, AnythingButOfferIsAppliedAsAnAnswerAndRefused) {
  auto offerer = LoopbackOfferer::Create();
  ASSERT_TRUE(offerer.ok());
  for (const char* type : {"answer", "", "OFFER", "pranswer"}) {
    SCOPED_TRACE(type);
    std::shared_ptr<Session> s = create();
    log_->Clear();
    Error err = s->SetRemoteDescription(type, offerer.value()->OfferSDP());
    EXPECT_THAT(err.Message(), StartsWith("failed to set remote description: "));
    EXPECT_TRUE(log_->Contains("[WebRTC] SetRemoteDescription: sdpTypeEnum=answer"));
    // The copy holds the latest offer even when applying it failed.
    EXPECT_EQ(readFile(dir_ + "/last_sdp.txt"), offerer.value()->OfferSDP());
  }
}

TEST_F(SessionTest, UnwritableCopyIsLoggedAndTheOfferStillApplied) {
  ManagerOptions options = managerOptions();
  options.session.sdpFile = dir_ + "/missing/last_sdp.txt";
  std::unique_ptr<Manager> m = Manager::NewManager(options);
  auto s = m->CreateSession({"c1", loopbackSTUN(), "medium"}, nullptr, nullptr);
  ASSERT_TRUE(s.ok());
  auto offerer = LoopbackOfferer::Create();
  ASSERT_TRUE(offerer.ok());
  EXPECT_TRUE(s.value()->SetRemoteDescription("offer", offerer.value()->OfferSDP()).IsNil());
  EXPECT_TRUE(log_->Contains("[WebRTC] Failed to write SDP to file: open " + dir_ +
                             "/missing/last_sdp.txt: " + testsupport::MissingDirectoryText()));
}

TEST_F(SessionTest, RemoteCandidatesAreJSONRecords) {
  std::shared_ptr<Session> s = create();
  auto offerer = LoopbackOfferer::Create();
  ASSERT_TRUE(offerer.ok());
  ASSERT_TRUE(s->SetRemoteDescription("offer", offerer.value()->OfferSDP()).IsNil());
  const rtc::ice::ICECandidateInit c = offerer.value()->Candidate();
  EXPECT_TRUE(s->AddICECandidate(Cat(R"({"candidate":")", c.candidate, R"(","sdpMid":"0","sdpMLineIndex":0})")).IsNil());
  EXPECT_THAT(s->AddICECandidate(c.candidate).Message(), StartsWith("failed to unmarshal ICE candidate: "));
  EXPECT_THAT(s->AddICECandidate(R"({"candidate":"candidate:garbage","sdpMid":"0"})").Message(),
              StartsWith("failed to add ICE candidate: "));
}

// A whole viewer connection: signalling, candidates reported as JSON,
// "connected" starts the capture loop, frames arrive as RTP with timestamps
// a frame apart, a PLI makes the next frame an IDR, Stop ends the loop.
TEST_F(SessionTest, ConnectedSessionStreamsTheScreenAndAnswersKeyframeRequests) {
  auto created = LoopbackOfferer::Create();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  LoopbackOfferer& offerer = *created.value();
  std::shared_ptr<Session> s = create();
  ASSERT_NE(s, nullptr);
  struct StopAtEnd {
    std::shared_ptr<Session> s;
    ~StopAtEnd() { s->Stop(); }
  } stopAtEnd{s};

  ASSERT_TRUE(s->SetRemoteDescription("offer", offerer.OfferSDP()).IsNil());
  ASSERT_TRUE(s->AddICECandidate(EncodeCandidateInit(offerer.Candidate())).IsNil());
  Result<std::string> answer = s->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_THAT(answer.value(), HasSubstr("a=candidate:"));
  EXPECT_THAT(answer.value(), HasSubstr("a=setup:active"));
  ASSERT_TRUE(offerer.SetAnswer(answer.value()).IsNil());
  for (size_t pos = answer.value().find("a=candidate:"); pos != std::string::npos;
       pos = answer.value().find("a=candidate:", pos + 1)) {
    auto c = rtc::ice::Candidate::Parse(answer.value().substr(pos, answer.value().find('\r', pos) - pos));
    ASSERT_TRUE(c.ok());
    offerer.AddRemoteCandidate(c.value());
  }

  // The candidates went out one by one as JSON records.
  const std::vector<SignalMessage> sent = signals();
  ASSERT_FALSE(sent.empty());
  for (const SignalMessage& m : sent) {
    EXPECT_EQ(m.Type, "candidate");
    EXPECT_EQ(m.SessionID, "c1");
    EXPECT_TRUE(m.SDP.empty());
    auto init = DecodeCandidateInit(m.Candidate);
    ASSERT_TRUE(init.ok()) << m.Candidate;
    EXPECT_THAT(init->candidate, StartsWith("candidate:"));
    EXPECT_EQ(init->sdpMid, "0");
    EXPECT_THAT(m.Candidate, ::testing::EndsWith(R"("sdpMLineIndex":0,"usernameFragment":null})"));
  }

  ASSERT_TRUE(log_->WaitFor("WebRTC connected for session c1 - starting screen capture"));
  EXPECT_TRUE(log_->WaitFor("Starting screen capture: screen=1920x1080, encoder=1920x1088, padding=true @ 15 fps"));
  ASSERT_TRUE(offerer.WaitFor([](const auto& o) { return o.rtp.size() >= 5; }, within(10s)));
  LoopbackOfferer::Observed seen = offerer.Snapshot();
  const uint32_t ssrc = seen.rtp.front().ssrc;
  for (size_t i = 1; i < seen.rtp.size(); ++i) {
    // Whole frames at 15 frames/s on the 90 kHz clock: a frame lasts
    // 5999.99994 units, so a step of n frames is 6000n or one unit less.
    const uint32_t step = seen.rtp[i].timestamp - seen.rtp[i - 1].timestamp;
    EXPECT_TRUE((step + 1) / 6000 > 0 && (step + 1) % 6000 <= 1) << "packet " << i << " step " << step;
  }

  ASSERT_TRUE(offerer.SendRTCP({rtc::rtcp::PictureLossIndication{LoopbackOfferer::kSSRC, ssrc}}).IsNil());
  const auto deadline = within(10s);
  while (SteadyClock::now() < deadline) {
    {
      std::lock_guard lock(fake_->mu);
      if (fake_->forcedIntraFrames > 0) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fake_->forcedIntraFrames, 1);

  s->Stop();
  // Stop returns with the loop ended.
  EXPECT_TRUE(log_->Contains("Screen capture stopped for session c1"));
  EXPECT_EQ(s->RunningCaptureLoops(), 0);
  EXPECT_EQ(fake_->callsOnDestroyed, 0);
}

// The answer makes the screen's capture ready while the viewer connects
// (its first capture sets up shared memory and fresh buffers, which the
// first picture should not wait for), but no loop runs and nothing is sent
// before "connected"; a viewer that never connects leaves nothing running.
TEST_F(SessionTest, AnswerMakesTheCaptureReadyButNoLoopRunsUntilConnected) {
  auto created = LoopbackOfferer::Create();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<Session> s = create();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetRemoteDescription("offer", created.value()->OfferSDP()).IsNil());
  ASSERT_TRUE(s->CreateAnswer().ok());
  const auto deadline = within(10s);
  auto captures = [this] {
    std::lock_guard lock(screen_->mu);
    return screen_->captured.size();
  };
  while (captures() == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(captures(), 1u);
  EXPECT_EQ(s->CaptureLoopsStarted(), 0);
  EXPECT_EQ(s->RunningCaptureLoops(), 0);
  EXPECT_FALSE(log_->Contains("Starting screen capture"));

  s->Stop();
  EXPECT_EQ(captures(), 1u);
  EXPECT_EQ(s->CaptureLoopsStarted(), 0);
  EXPECT_FALSE(log_->Contains("Screen capture stopped for session c1"));
  // Connected after all (a late state change) starts nothing either.
  s->onConnectionState(rtc::PeerConnectionState::Connected);
  EXPECT_EQ(s->CaptureLoopsStarted(), 0);
}

// A viewer that drops out and comes back keeps the one capture loop: a
// second loop would encode every frame twice and run the RTP clock at
// twice real time.
TEST_F(SessionTest, ReconnectionKeepsTheOneCaptureLoop) {
  std::shared_ptr<Session> s = create();
  ASSERT_NE(s, nullptr);
  s->onConnectionState(rtc::PeerConnectionState::Connected);
  s->onConnectionState(rtc::PeerConnectionState::Disconnected);
  s->onConnectionState(rtc::PeerConnectionState::Connected);
  s->onConnectionState(rtc::PeerConnectionState::Connected);
  EXPECT_EQ(log_->Count("WebRTC connected for session c1 - starting screen capture"), 3);
  EXPECT_EQ(s->CaptureLoopsStarted(), 1);
  s->Stop();
  EXPECT_EQ(s->RunningCaptureLoops(), 0);
  // A stopped session starts nothing.
  s->onConnectionState(rtc::PeerConnectionState::Connected);
  EXPECT_EQ(s->CaptureLoopsStarted(), 1);
  EXPECT_EQ(s->RunningCaptureLoops(), 0);
}

// Every Stop returns only once the session is down, also one that found
// another Stop under way.
TEST_F(SessionTest, ConcurrentStopsBothReturnWithTheSessionDown) {
  for (int round = 0; round < 5; ++round) {
    std::shared_ptr<Session> s = create(Cat("c", round));
    ASSERT_NE(s, nullptr);
    s->onConnectionState(rtc::PeerConnectionState::Connected);
    std::atomic<int> downWhenReturned{0};
    auto stopper = [&] {
      s->Stop();
      if (s->RunningCaptureLoops() == 0 && log_->Contains(Cat("WebRTC session c", round, " stopped"))) {
        ++downWhenReturned;
      }
    };
    std::thread a(stopper), b(stopper);
    a.join();
    b.join();
    EXPECT_EQ(downWhenReturned.load(), 2) << "round " << round;
    EXPECT_EQ(log_->Count(Cat("WebRTC session c", round, " stopped")), 1);
  }
}

// An answer that no viewer ever connects to (no usable candidate reached
// us) fails on its own after the connect limit, like a lost viewer.
TEST_F(SessionTest, SessionNotConnectedInTimeFailsAndStops) {
  ManagerOptions options = managerOptions();
  options.session.connectLimit = 200ms;
  std::unique_ptr<Manager> m = Manager::NewManager(options);
  auto created = m->CreateSession({"c1", {}, "medium"}, nullptr, nullptr);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Session> s = created.value();
  auto offerer = LoopbackOfferer::Create();
  ASSERT_TRUE(offerer.ok());
  ASSERT_TRUE(s->SetRemoteDescription("offer", offerer.value()->OfferSDP()).IsNil());
  ASSERT_TRUE(s->CreateAnswer().ok());  // and the viewer's candidates never come
  EXPECT_TRUE(log_->WaitFor("WebRTC session c1 stopped"));
  EXPECT_FALSE(s->Active);
  EXPECT_TRUE(log_->Contains("WebRTC session c1 not connected 200ms after its answer"));
  EXPECT_TRUE(log_->Contains("WebRTC connection failed for session c1"));
  EXPECT_EQ(s->PeerConnection().ConnectionState(), rtc::PeerConnectionState::Closed);
}

}  // namespace
}  // namespace tavrin::webrtc
