// Data channels through a whole peer connection: our answer accepts the
// offer's data-channel section, SCTP runs over the DTLS of the BUNDLE
// transport, and a LoopbackOfferer with its own SCTP association talks to us
// over loopback. Waits are on conditions with generous bounds; nothing
// sleeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "rtc/api/DefaultProcessors.h"
#include "rtc/pc/PeerConnection.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "tests/rtc/pc/TestAPI.h"

namespace tavrin::rtc {
namespace {

testing::LoopbackOfferer::Options offererWithDataChannel() {
  testing::LoopbackOfferer::Options o;
  o.dataChannel = true;
  return o;
}

using namespace std::chrono_literals;
using sctp::DataChannel;
using sctp::DataChannelMessage;
using sctp::DataChannelState;
using sdp::RTCSessionDescription;
using sdp::SDPType;
using testing::LoopbackOfferer;

constexpr auto kBound = 30s;  // guards against hangs only
SteadyTime within(Nanoseconds d) { return SteadyClock::now() + d; }

std::unique_ptr<API> makeAPI() { return testing::TestAPI(testing::LoopbackSettings()); }

// The same size and seed give the same bytes, so a payload can be made again or compared without
// storing a fixture.
sctp::Bytes Pattern(size_t size, uint32_t seed) {
  sctp::Bytes out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// What a channel's handlers saw; shared with them.
struct ChannelLog {
  // Guards the fields below, which the channel's handlers write while the test thread waits on
  // them.
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  bool closed = false;
  std::vector<DataChannelMessage> messages;
  std::set<std::thread::id> threads;

  // Each handler holds its own reference to the log, so a callback that comes after the test has
  // dropped its pointer still writes to a live object.
  static std::shared_ptr<ChannelLog> Attach(DataChannel& channel) {
    auto log = std::make_shared<ChannelLog>();
    channel.OnOpen([log] { log->update([&] { log->opened = true; }); });
    channel.OnClose([log] { log->update([&] { log->closed = true; }); });
    channel.OnMessage([log](const DataChannelMessage& m) { log->update([&] { log->messages.push_back(m); }); });
    return log;
  }
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      // Records the calling thread with every event, which lets a test check that handlers do not
      // run on its own thread.
      threads.insert(std::this_thread::get_id());
      f();
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the fields directly but must not lock mu
  // itself. On timeout the result is the predicate's last value, so false means the condition did
  // not come true within kBound.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, within(kBound), pred);
  }
};

class DataChannelSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<LoopbackOfferer>> offerer = LoopbackOfferer::Create(offererWithDataChannel());
    ASSERT_TRUE(offerer) << offerer.error().Message();
    offerer_ = std::move(offerer.value());
    Result<std::unique_ptr<PeerConnection>> pc = PeerConnection::Create(*api_, {});
    ASSERT_TRUE(pc) << pc.error().Message();
    pc_ = std::move(pc.value());
    // The log is attached inside the callback, before the waiting test is told of the channel.
    // Both lists grow under one lock, so arrivedLogs_[i] belongs to arrived_[i].
    pc_->OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(mu_);
      arrivedLogs_.push_back(ChannelLog::Attach(*channel));
      arrived_.push_back(std::move(channel));
      cv_.notify_all();
    });
    // The raw pointer stays valid for the connection's lifetime: offerer_ is declared before pc_
    // and is therefore destroyed after it.
    LoopbackOfferer* offererRaw = offerer_.get();
    pc_->OnICECandidate([offererRaw](std::optional<ice::Candidate> c) {
      if (c) offererRaw->AddRemoteCandidate(*c);
    });
  }
  void TearDown() override {
    // pc_ is null if SetUp failed early. Closing here comes before the members are destroyed,
    // which takes mu_, cv_ and the arrived lists down before pc_, whose callback uses them.
    if (pc_) pc_->Close();
  }

  // The session's order: channel first, then the offer and answer.
  void Negotiate() {
    // The remote offer goes first: the candidate belongs to it and the answer is built from it.
    // The calls checked with ASSERT_FALSE return an error that converts to true when set.
    ASSERT_FALSE(pc_->SetRemoteDescription({SDPType::Offer, offerer_->OfferSDP()}));
    ASSERT_FALSE(pc_->AddICECandidate(offerer_->Candidate()));
    Result<RTCSessionDescription> answer = pc_->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    answer_ = answer->SDP;
    ASSERT_FALSE(pc_->SetLocalDescription(*answer));
    ASSERT_FALSE(offerer_->SetAnswer(answer->SDP));
  }

  std::unique_ptr<API> api_ = makeAPI();
  std::unique_ptr<LoopbackOfferer> offerer_;
  std::unique_ptr<PeerConnection> pc_;
  std::string answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DataChannel>> arrived_;
  std::vector<std::shared_ptr<ChannelLog>> arrivedLogs_;
};

TEST_F(DataChannelSession, OpensInBandAndCarriesMessagesBothWays) {
  Result<std::shared_ptr<DataChannel>> created = pc_->CreateDataChannel("input");
  ASSERT_TRUE(created) << created.error().Message();
  std::shared_ptr<DataChannel> input = *created;
  // Attached before negotiation starts, so the open event cannot be missed.
  auto log = ChannelLog::Attach(*input);
  EXPECT_EQ(input->State(), DataChannelState::Connecting);
  EXPECT_EQ(input->SendText("too early").Message(), "data channel \"input\" is not open");

  Negotiate();
  // BUNDLE 0 1 puts the data section on the same transport as the other one, and 262144 bytes is
  // the 256 KiB limit that the oversized send below exceeds.
  for (const std::string want : {"a=group:BUNDLE 0 1\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                                 "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n"}) {
    EXPECT_NE(answer_.find(want), std::string::npos) << want << " in\n" << answer_;
  }
  ASSERT_TRUE(log->WaitFor([&] { return log->opened; })) << "our channel never opened";
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.remoteChannels.size() == 1; }, within(kBound)));
  const sctp::RemoteChannelEvent seen = offerer_->Snapshot().remoteChannels[0];
  EXPECT_EQ(seen.label, "input");
  EXPECT_TRUE(seen.ordered);
  EXPECT_EQ(input->State(), DataChannelState::Open);

  // Ours to the offerer: text, binary and both empty kinds.
  const uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_FALSE(input->SendText("{\"type\":\"mouse\",\"event\":\"move\"}"));
  ASSERT_FALSE(input->SendBinary(bytes));
  // An empty message must still arrive as a message and keep its kind, which is why both the text
  // and the binary form are sent and checked.
  ASSERT_FALSE(input->SendText(""));
  ASSERT_FALSE(input->SendBinary({}));
  // One byte over 262144: the send itself must fail, so only the four messages before it reach the
  // offerer.
  EXPECT_FALSE(input->SendBinary(Pattern(262145, 1)).IsNil()) << "larger than the offer's maximum";
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.messages.size() == 4; }, within(kBound)));
  auto atOfferer = offerer_->Snapshot().messages;
  EXPECT_EQ(std::string(atOfferer[0].data.begin(), atOfferer[0].data.end()), "{\"type\":\"mouse\",\"event\":\"move\"}");
  EXPECT_FALSE(atOfferer[0].binary);
  EXPECT_EQ(atOfferer[1].data, sctp::Bytes(std::begin(bytes), std::end(bytes)));
  EXPECT_TRUE(atOfferer[1].binary);
  EXPECT_TRUE(atOfferer[2].data.empty());
  EXPECT_FALSE(atOfferer[2].binary);
  EXPECT_TRUE(atOfferer[3].data.empty());
  EXPECT_TRUE(atOfferer[3].binary);

  // The offerer's to us, on the same channel: 1000 of 1 to 16 KiB, whole and
  // in order, on the event thread.
  std::mt19937 rng(5);
  std::vector<sctp::Bytes> sent;
  for (int i = 0; i < 1000; ++i) {
    // The index seeds the content, so a lost, repeated or swapped message shows up as a mismatch
    // at its position. Sizes up to 16384 bytes exceed a usual packet, so many messages also test
    // reassembly.
    sent.push_back(Pattern(std::uniform_int_distribution<size_t>(1, 16384)(rng), i));
    ASSERT_FALSE(offerer_->SendOnChannel(seen.id, sent.back(), true));
  }
  ASSERT_TRUE(log->WaitFor([&] { return log->messages.size() == 1000; }))
      << log->messages.size() << " messages arrived";
  {
    std::lock_guard lock(log->mu);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(log->messages[i].data, sent[i]) << i;
    EXPECT_FALSE(log->threads.contains(std::this_thread::get_id()));
  }

  // Close by stream reset: both ends see it; sending is then an error.
  input->Close();
  // Repeated to check that closing a channel twice does no harm.
  input->Close();
  ASSERT_TRUE(log->WaitFor([&] { return log->closed; }));
  EXPECT_EQ(input->State(), DataChannelState::Closed);
  EXPECT_FALSE(input->SendText("late").IsNil());
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.closedChannels.size() == 1; }, within(kBound)));
  EXPECT_EQ(pc_->ConnectionState(), PeerConnectionState::Connected) << "the connection outlives the channel";
}

TEST_F(DataChannelSession, ChannelsTheViewerOpensAreSurfacedAndHarmless) {
  auto input = pc_->CreateDataChannel("input").value();
  auto log = ChannelLog::Attach(*input);
  Negotiate();
  ASSERT_TRUE(log->WaitFor([&] { return log->opened; }));
  // The offerer can open a channel of its own only once its association is up, and our channel's
  // open event says nothing about the offerer's side.
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.sctpConnected; }, within(kBound)));

  Result<sctp::ChannelID> theirs = offerer_->OpenChannel("viewer-made");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return !o.openedChannels.empty(); }, within(kBound)));
  ASSERT_FALSE(offerer_->SendOnChannel(*theirs, {'h', 'i'}, false));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_until(lock, within(kBound), [&] { return arrived_.size() == 1; }));
  }
  std::shared_ptr<DataChannel> arrived = arrived_[0];
  EXPECT_EQ(arrived->Label(), "viewer-made");
  auto arrivedLog = arrivedLogs_[0];
  // A channel opened by the other side reports open as well, and the message sent right after
  // opening must not be lost.
  ASSERT_TRUE(arrivedLog->WaitFor([&] { return arrivedLog->opened && arrivedLog->messages.size() == 1; }));
  EXPECT_EQ(arrivedLog->messages[0].Text(), "hi");
  EXPECT_TRUE(log->messages.empty()) << "nothing leaks into our channel";

  // Our channel is unaffected, and the viewer's closes when it closes it.
  ASSERT_FALSE(input->SendText("still ours"));
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.messages.size() == 1; }, within(kBound)));
  offerer_->CloseChannel(*theirs);
  ASSERT_TRUE(arrivedLog->WaitFor([&] { return arrivedLog->closed; }));
  // A stream reset ends one channel only, so ours stays open on the shared association.
  EXPECT_EQ(input->State(), DataChannelState::Open);
}

TEST_F(DataChannelSession, ClosingThePeerConnectionClosesItsChannels) {
  auto early = pc_->CreateDataChannel("never negotiated").value();
  auto earlyLog = ChannelLog::Attach(*early);
  // Nothing was negotiated, so there is no transport to report a close. The channel must still go
  // from Connecting to Closed and call its close handler, without ever reporting open.
  ASSERT_TRUE(pc_->Close().IsNil());
  ASSERT_TRUE(earlyLog->WaitFor([&] { return earlyLog->closed; }));
  EXPECT_FALSE(earlyLog->opened);
  EXPECT_EQ(early->State(), DataChannelState::Closed);
  EXPECT_FALSE(early->SendText("x").IsNil());
  EXPECT_FALSE(pc_->CreateDataChannel("after close").ok());
}

TEST_F(DataChannelSession, AnOpenChannelClosesWithThePeerConnection) {
  auto input = pc_->CreateDataChannel("input").value();
  auto log = ChannelLog::Attach(*input);
  Negotiate();
  ASSERT_TRUE(log->WaitFor([&] { return log->opened; }));
  // The offerer must be seen connected first. Otherwise the final check for !sctpConnected could
  // pass simply because its association had not come up yet.
  ASSERT_TRUE(offerer_->WaitFor([](const auto& o) { return o.sctpConnected; }, within(kBound)));
  ASSERT_TRUE(pc_->Close().IsNil());
  ASSERT_TRUE(log->WaitFor([&] { return log->closed; }));
  // The offerer learns of it through SCTP's ABORT, sent before close_notify.
  EXPECT_TRUE(offerer_->WaitFor([](const auto& o) { return !o.sctpConnected; }, within(kBound)));
}

}  // namespace
}  // namespace tavrin::rtc
