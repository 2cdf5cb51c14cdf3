// Data channels through the sans-I/O hub: the hub against the offerer core
// with its own SCTP association, in memory with a 10 ms clock (HubHarness).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"
#include "tests/rtc/pc/HubHarness.h"

namespace tavrin::rtc::testing {
namespace {

struct DataChannelHub {
  HubHarness h;
  sctp::ChannelID input = 0;

  explicit DataChannelHub(HubHarnessOptions options) : h(WithDataChannel(options)) {}
  static HubHarnessOptions WithDataChannel(HubHarnessOptions o) {
    o.dataChannel = true;
    return o;
  }
  // Creates "input" before the offer, negotiates, runs until both ends
  // have the channel open.
  void Open() {
    Result<sctp::ChannelID> id = h.hub->CreateDataChannel("input", {});
    ASSERT_TRUE(id) << id.error().Message();
    input = *id;
    const std::string answer = h.Negotiate();
    ASSERT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos) << answer;
    ASSERT_TRUE(h.RunUntil([&] {
      return !h.EventsOf<pc::DataChannelOpened>().empty() && !h.offerer->observed().remoteChannels.empty();
    }));
  }
};

TEST(PeerHubDataChannelTest, StreamIDsFollowTheNegotiatedDTLSRole) {
  // actpass: we take active, the DTLS client, even ids; an offer with
  // a=setup:active makes us the server, odd ids.
  for (bool offerActive : {false, true}) {
    SCOPED_TRACE(offerActive ? "offer active" : "offer actpass");
    HubHarnessOptions o;
    o.offerSetupActive = offerActive;
    DataChannelHub d(o);
    d.Open();
    const auto& remote = d.h.offerer->observed().remoteChannels;
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].label, "input");
    ASSERT_TRUE(d.h.offerer->StreamIDOf(remote[0].id));
    EXPECT_EQ(*d.h.offerer->StreamIDOf(remote[0].id) % 2, offerActive ? 1 : 0);
  }
}

TEST(PeerHubDataChannelTest, MessagesBothWaysAndCloseByStreamReset) {
  DataChannelHub d(HubHarnessOptions{});
  d.Open();
  auto& h = d.h;
  const sctp::ChannelID theirs = h.offerer->observed().remoteChannels[0].id;
  ASSERT_FALSE(h.hub->SendData(d.input, {{'h', 'i'}, false}, h.now));
  ASSERT_FALSE(h.offerer->SendOnChannel(theirs, {1, 2, 3}, true, h.now));
  h.Flush();
  ASSERT_TRUE(h.RunUntil([&] {
    return h.offerer->observed().messages.size() == 1 && h.EventsOf<pc::DataChannelMessageReceived>().size() == 1;
  }));
  EXPECT_EQ(h.offerer->observed().messages[0].data, (sctp::Bytes{'h', 'i'}));
  auto received = h.EventsOf<pc::DataChannelMessageReceived>()[0].second;
  EXPECT_EQ(received.id, d.input);
  EXPECT_EQ(received.message.data, (sctp::Bytes{1, 2, 3}));
  EXPECT_TRUE(received.message.binary);

  h.hub->CloseDataChannel(d.input, h.now);
  ASSERT_TRUE(h.RunUntil([&] {
    return !h.EventsOf<pc::DataChannelClosed>().empty() && !h.offerer->observed().closedChannels.empty();
  }));
  EXPECT_FALSE(h.hub->SendData(d.input, {{'x'}, false}, h.now).IsNil());
  EXPECT_EQ(h.hub->State(), PeerConnectionState::Connected);
}

// Collects the log lines written while it is installed.
struct LogLines : LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  size_t Containing(std::string_view text) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != l.npos; });
  }
};

// The harness keeps every event it polls, as a message handler that never
// returns would: what waits for it stays within the channel's backlog, the
// rest is dropped, counted and logged once, and the channel goes on.
TEST(PeerHubDataChannelTest, MessagesBeyondTheBacklogAreDroppedAndCounted) {
  DataChannelHub d(HubHarnessOptions{});
  d.Open();
  auto& h = d.h;
  auto log = std::make_shared<LogLines>();
  logging::SetSink(log);
  const sctp::ChannelID theirs = h.offerer->observed().remoteChannels[0].id;
  constexpr size_t kMessage = 4096, kCount = 512;  // 2 MiB
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_FALSE(h.offerer->SendOnChannel(theirs, sctp::Bytes(kMessage, static_cast<uint8_t>(i)), true, h.now));
  }
  h.Flush();
  auto received = [&] { return h.EventsOf<pc::DataChannelMessageReceived>(); };
  auto counts = [&] {
    const auto r = received();
    if (r.empty() || !r[0].second.message.backlogEntry) return sctp::ReceiveBacklog::Counts{};
    return r[0].second.message.backlogEntry->Backlog()->Snapshot();
  };
  ASSERT_TRUE(h.RunUntil([&] { return received().size() + counts().droppedMessages == kCount; }));

  const sctp::ReceiveBacklog::Limits limits;
  const size_t fits = limits.bytes / kMessage;
  const auto held = received();
  ASSERT_EQ(held.size(), fits);
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i].second.message.data, sctp::Bytes(kMessage, static_cast<uint8_t>(i))) << "the first, in order";
  }
  EXPECT_EQ(counts().bytes, fits * kMessage);
  EXPECT_EQ(counts().droppedMessages, kCount - fits);
  EXPECT_EQ(counts().droppedBytes, (kCount - fits) * kMessage);
  EXPECT_EQ(log->Containing("[WebRTC] Data channel \"input\": "), 1u) << "one line for the burst";

  // The handler catches up: the channel takes messages again, and a second
  // burst is logged again.
  for (const auto& [t, m] : held) m.message.backlogEntry->Release();
  ASSERT_FALSE(h.offerer->SendOnChannel(theirs, {'a', 'g', 'a', 'i', 'n'}, false, h.now));
  h.Flush();
  ASSERT_TRUE(h.RunUntil([&] { return received().size() == fits + 1; }));
  EXPECT_EQ(received().back().second.message.Text(), "again");
  for (size_t i = 0; i < fits + 1; ++i) {
    ASSERT_FALSE(h.offerer->SendOnChannel(theirs, sctp::Bytes(kMessage, 0), true, h.now));
  }
  h.Flush();
  ASSERT_TRUE(h.RunUntil([&] { return counts().droppedMessages > kCount - fits; }));
  EXPECT_EQ(log->Containing("[WebRTC] Data channel \"input\": "), 2u);
  logging::SetSink(nullptr);

  EXPECT_TRUE(h.EventsOf<pc::DataChannelClosed>().empty());
  EXPECT_FALSE(h.hub->SendData(d.input, {{'o', 'k'}, false}, h.now)) << "still open";
  EXPECT_EQ(h.hub->State(), PeerConnectionState::Connected);
}

TEST(PeerHubDataChannelTest, NoDataChannelSectionLeavesChannelsConnecting) {
  HubHarness h(HubHarnessOptions{});
  ASSERT_TRUE(h.hub->CreateDataChannel("input", {}));
  const std::string answer = h.Negotiate();
  EXPECT_EQ(answer.find("m=application"), std::string::npos);
  ASSERT_TRUE(h.RunUntil([&] { return h.hub->State() == PeerConnectionState::Connected; }));
  h.RunFor(2s);
  EXPECT_TRUE(h.EventsOf<pc::DataChannelOpened>().empty());
  h.hub->Close(h.now);
  h.Flush();
  EXPECT_EQ(h.EventsOf<pc::DataChannelClosed>().size(), 1u) << "closing the hub closes the waiting channel";
}

}  // namespace
}  // namespace tavrin::rtc::testing
