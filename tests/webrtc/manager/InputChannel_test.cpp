// The data channel "input" of a session, against the fake OpenH264 library
// and an offerer of our own on loopback that offers a data-channel section
// and runs its own SCTP association: the channel is made while the session
// is built and announced in-band, its messages reach onInput (or are logged
// and dropped), Stop closes it, and channels the viewer opens are ignored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "SessionFixture.h"
#include "common/Str.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "webrtc/Manager.h"

namespace tavrin::webrtc {
namespace {

using namespace std::chrono_literals;
using rtc::testing::LoopbackOfferer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

SteadyTime within(Nanoseconds d) { return SteadyClock::now() + d; }

int lineOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == needle) return static_cast<int>(i);
  }
  return -1;
}

class InputChannelTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    manager_ = Manager::NewManager(managerOptions());
    ASSERT_TRUE(manager_->H264LoadErr().IsNil()) << manager_->H264LoadErr().Message();
    LoopbackOfferer::Options o;
    o.dataChannel = true;
    auto offerer = LoopbackOfferer::Create(o);
    ASSERT_TRUE(offerer.ok()) << offerer.error().Message();
    offerer_ = std::move(offerer.value());
    log_->Clear();
  }
  void TearDown() override {
    if (session_) session_->Stop();
    SessionFixture::TearDown();
  }

  void create(InputCallback onInput) {
    auto s = manager_->CreateSession({"c1", {}, "medium"}, nullptr, std::move(onInput));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = s.value();
  }
  // Offer, answer and candidates both ways, as the bridge and the viewer do.
  void negotiate() {
    ASSERT_TRUE(session_->SetRemoteDescription("offer", offerer_->OfferSDP()).IsNil());
    ASSERT_TRUE(session_->AddICECandidate(EncodeCandidateInit(offerer_->Candidate())).IsNil());
    Result<std::string> answer = session_->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    answer_ = answer.value();
    ASSERT_TRUE(offerer_->SetAnswer(answer_).IsNil());
    for (size_t pos = answer_.find("a=candidate:"); pos != std::string::npos;
         pos = answer_.find("a=candidate:", pos + 1)) {
      auto c = rtc::ice::Candidate::Parse(answer_.substr(pos, answer_.find('\r', pos) - pos));
      ASSERT_TRUE(c.ok());
      offerer_->AddRemoteCandidate(c.value());
    }
  }
  // Our channel as the offerer sees it, once it has been announced and
  // handler A has run.
  rtc::sctp::ChannelID openedInput() {
    EXPECT_TRUE(offerer_->WaitFor([](const auto& o) { return !o.remoteChannels.empty(); }, within(20s)));
    EXPECT_TRUE(log_->WaitFor("WebRTC data channel opened for session c1"));
    LoopbackOfferer::Observed seen = offerer_->Snapshot();
    EXPECT_EQ(seen.remoteChannels.size(), 1u);
    return seen.remoteChannels.empty() ? rtc::sctp::ChannelID{} : seen.remoteChannels.front().id;
  }
  void send(rtc::sctp::ChannelID id, std::string_view text, bool binary = false) {
    ASSERT_TRUE(offerer_->SendOnChannel(id, std::vector<uint8_t>(text.begin(), text.end()), binary).IsNil());
  }

  // What onInput received, shared with the callback.
  struct Inputs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<InputEvent> events;
    bool WaitForCount(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_until(lock, within(20s), [&] { return events.size() >= n; });
    }
  };
  InputCallback recordInto(const std::shared_ptr<Inputs>& inputs) {
    return [inputs](const InputEvent& e) {
      {
        std::lock_guard lock(inputs->mu);
        inputs->events.push_back(e);
      }
      inputs->cv.notify_all();
    };
  }

  std::unique_ptr<Manager> manager_;
  std::unique_ptr<LoopbackOfferer> offerer_;
  std::shared_ptr<Session> session_;
  std::string answer_;
};

TEST_F(InputChannelTest, ChannelIsMadeWithTheSessionAndAnnouncedInBand) {
  create(nullptr);
  const std::shared_ptr<rtc::sctp::DataChannel>& channel = session_->DataChannel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->Label(), "input");
  EXPECT_TRUE(channel->Ordered());
  EXPECT_EQ(channel->Protocol(), "");
  EXPECT_FALSE(session_->Connected);

  // Steps 18 and 19 sit between the track and the peer connection's handlers.
  const std::vector<std::string> lines = log_->Lines();
  int at = lineOf(lines, "[WebRTC] Video track added to peer connection");
  for (const char* step : {"[WebRTC] Creating data channel...", "[WebRTC] Data channel created",
                           "[WebRTC] Setting up data channel event handlers...",
                           "[WebRTC] Data channel event handlers set up", "[WebRTC] Setting up ICE candidate handler..."}) {
    const int next = lineOf(lines, step);
    EXPECT_EQ(next, at + 1) << step;
    at = next;
  }

  negotiate();
  EXPECT_THAT(answer_, HasSubstr("m=application "));
  EXPECT_THAT(answer_, HasSubstr("a=sctp-port:"));
  openedInput();
  const LoopbackOfferer::Observed seen = offerer_->Snapshot();
  ASSERT_EQ(seen.remoteChannels.size(), 1u);
  EXPECT_EQ(seen.remoteChannels[0].label, "input");
  EXPECT_EQ(seen.remoteChannels[0].protocol, "");
  EXPECT_TRUE(seen.remoteChannels[0].ordered);
  EXPECT_TRUE(session_->Connected);
}

// Handler C: every message decodes as one event, text or binary alike; one
// that does not is logged and dropped, and the next one still arrives.
TEST_F(InputChannelTest, MessagesReachOnInputAndBadOnesAreLoggedAndDropped) {
  auto inputs = std::make_shared<Inputs>();
  create(recordInto(inputs));
  negotiate();
  const rtc::sctp::ChannelID id = openedInput();

  struct Case {
    const char* message;
    bool binary;
    bool delivered;
  };
  const Case cases[] = {
      {R"({"type":"mouse","event":"move","x":10.5,"y":20,"modifiers":["shift"]})", false, true},
      {"not json", false, false},
      {R"({"type":"mouse","event":"down","button":"left"})", false, false},
      {R"({"type":"keyboard","event":"down","key":"a"})", true, true},
      {"{}", false, true},
      {R"([{"type":"mouse"}])", false, false},
      {R"({"TYPE":"mouse","Event":"wheel","deltaY":-120,"unknown":1})", false, true},
  };
  size_t wantDelivered = 0, wantFailed = 0;
  for (const Case& c : cases) {
    send(id, c.message, c.binary);
    (c.delivered ? wantDelivered : wantFailed)++;
  }
  ASSERT_TRUE(inputs->WaitForCount(wantDelivered));
  // The last message was delivered, so every earlier one has been handled.
  EXPECT_EQ(static_cast<size_t>(log_->Count("Failed to unmarshal input event: ")), wantFailed);
  for (const std::string& l : log_->Lines()) {
    if (l.find("input event") != std::string::npos) {
      EXPECT_THAT(l, StartsWith("Failed to unmarshal input event: "));
    }
  }

  std::lock_guard lock(inputs->mu);
  ASSERT_EQ(inputs->events.size(), wantDelivered);
  const InputEvent& move = inputs->events[0];
  EXPECT_EQ(move.Type, "mouse");
  EXPECT_EQ(move.Event, "move");
  EXPECT_EQ(move.X, 10.5);
  EXPECT_EQ(move.Y, 20);
  EXPECT_EQ(move.Modifiers, std::vector<std::string>{"shift"});
  EXPECT_EQ(inputs->events[1].Key, "a");  // sent as binary
  const InputEvent& empty = inputs->events[2];
  EXPECT_TRUE(empty.Type.empty() && empty.Event.empty() && empty.Key.empty() && empty.Modifiers.empty());
  EXPECT_EQ(empty.X, 0);
  EXPECT_EQ(empty.Button, 0);
  EXPECT_EQ(inputs->events[3].Type, "mouse");  // keys matched without regard to case
  EXPECT_EQ(inputs->events[3].Event, "wheel");
  EXPECT_EQ(inputs->events[3].DeltaY, -120);
}

// What fails to decode is the viewer's text too: its error is escaped and
// cut, a burst is written, and the rest is counted until the session stops.
TEST_F(InputChannelTest, UndecodableFloodTakesABoundedShareOfTheLog) {
  create(nullptr);
  const std::string hugeNumber = R"({"button":)" + std::string(16 * 1024, '9') + "}";
  for (int i = 0; i < 50; ++i) session_->handleInputMessage(hugeNumber);
  session_->Stop();

  const std::vector<std::string> lines = log_->Lines();
  int failures = 0;
  for (const std::string& l : lines) {
    if (!l.starts_with("Failed to unmarshal input event: ")) continue;
    ++failures;
    EXPECT_LE(l.size(), 400u);
    EXPECT_THAT(l, HasSubstr("...(+"));
  }
  EXPECT_EQ(failures, 20);
  const int stopped = lineOf(lines, "WebRTC session c1 stopped");
  ASSERT_GE(stopped, 1);
  EXPECT_THAT(lines[stopped - 1], StartsWith("30 more undecodable input events of session c1 suppressed in the last "));
}

TEST_F(InputChannelTest, WithoutOnInputMessagesAreDroppedQuietly) {
  create(nullptr);
  negotiate();
  const rtc::sctp::ChannelID id = openedInput();
  send(id, R"({"type":"mouse","event":"move"})");
  send(id, "not json");
  ASSERT_TRUE(log_->WaitFor("Failed to unmarshal input event: "));
  EXPECT_TRUE(session_->Active);
}

// Stop closes the channel (handler B clears Connected), also when it runs on
// the connection's event thread, from inside a message handler.
TEST_F(InputChannelTest, StopClosesTheChannelFromAnyThread) {
  std::shared_ptr<Session>* held = &session_;
  create([held](const InputEvent& e) {
    if (e.Event == "stop") (*held)->Stop();
  });
  negotiate();
  const rtc::sctp::ChannelID id = openedInput();
  ASSERT_TRUE(session_->Connected);

  send(id, R"({"type":"viewer","event":"stop"})");
  ASSERT_TRUE(log_->WaitFor("WebRTC session c1 stopped"));
  EXPECT_FALSE(session_->Active);
  EXPECT_TRUE(log_->WaitFor("WebRTC data channel closed for session c1"));
  EXPECT_FALSE(session_->Connected);
  EXPECT_EQ(session_->DataChannel()->State(), rtc::sctp::DataChannelState::Closed);
  // The channel was closed on its own (its stream reset, RFC 8831 section
  // 6.7) before the association went down with the peer connection.
  EXPECT_TRUE(offerer_->WaitFor([](const auto& o) { return !o.sctpConnected; }, within(20s)));
  EXPECT_EQ(offerer_->Snapshot().closedChannels, std::vector<rtc::sctp::ChannelID>{id});

  session_->Stop();  // again: nothing more
  EXPECT_EQ(log_->Count("WebRTC session c1 stopped"), 1);
  EXPECT_EQ(log_->Count("WebRTC data channel closed for session c1"), 1);
}

TEST_F(InputChannelTest, ChannelsTheViewerOpensAreIgnored) {
  auto inputs = std::make_shared<Inputs>();
  create(recordInto(inputs));
  negotiate();
  const rtc::sctp::ChannelID ours = openedInput();

  auto theirs = offerer_->OpenChannel("input");  // same label, another stream
  ASSERT_TRUE(theirs.ok()) << theirs.error().Message();
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return !o.openedChannels.empty(); }, within(20s)));
  send(*theirs, R"({"type":"mouse","event":"from the viewer's channel"})");
  send(*theirs, "not json either");
  offerer_->CloseChannel(*theirs);
  send(ours, R"({"type":"mouse","event":"move"})");

  ASSERT_TRUE(inputs->WaitForCount(1));
  std::lock_guard lock(inputs->mu);
  ASSERT_EQ(inputs->events.size(), 1u);
  EXPECT_EQ(inputs->events[0].Event, "move");
  EXPECT_FALSE(log_->Contains("Failed to unmarshal input event"));
  EXPECT_EQ(log_->Count("WebRTC data channel opened for session c1"), 1);
  EXPECT_FALSE(log_->Contains("WebRTC data channel closed"));
  EXPECT_TRUE(session_->Connected);
  EXPECT_EQ(session_->DataChannel()->State(), rtc::sctp::DataChannelState::Open);
}

TEST_F(InputChannelTest, RefusedChannelUndoesTheSession) {
  ManagerOptions options = managerOptions();
  rtc::PeerConnection* seenPC = nullptr;
  options.createDataChannel = [&seenPC](rtc::PeerConnection& pc, const std::string& label,
                                        const rtc::sctp::ChannelOptions& o)
      -> Result<std::shared_ptr<rtc::sctp::DataChannel>> {
    EXPECT_EQ(label, "input");
    EXPECT_TRUE(o.ordered);
    seenPC = &pc;
    return Error::New("no stream left");
  };
  std::unique_ptr<Manager> m = Manager::NewManager(options);
  ASSERT_TRUE(m->H264LoadErr().IsNil());
  fake_->Reset();
  log_->Clear();

  auto s = m->CreateSession({"c1", {}, "medium"}, nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed to create data channel: no stream left");
  ASSERT_NE(seenPC, nullptr);
  EXPECT_EQ(log_->Lines().back(), "[WebRTC] ERROR: Failed to create data channel: no stream left");
  EXPECT_EQ(fake_->destroys, 1);  // the encoder was closed
  EXPECT_EQ(m->SessionFor("c1"), nullptr);
  EXPECT_EQ(m->GetActiveSessions(), 0);
}

}  // namespace
}  // namespace tavrin::webrtc
