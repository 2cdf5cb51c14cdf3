/*
 * Tests the application's handle on a channel, with the peer connection played by the test. Calls
 * going out, PostSend and PostClose, land in FakeHost; what would come in is simulated with
 * DeliverOpen, DeliverMessage and DeliverClosed. The handlers log to one list, so a single
 * comparison shows both which ones ran and in what order.
 */
#include "rtc/sctp/DataChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::rtc::sctp {
namespace {

// Records what the channel passes on and never answers by itself, so a test decides when, or
// whether, a close is confirmed.
struct FakeHost : DataChannelHost {
  std::vector<std::pair<Bytes, bool>> sent;
  int closes = 0;
  void PostSend(ChannelID, Bytes data, bool binary) override { sent.emplace_back(std::move(data), binary); }
  void PostClose(ChannelID) override { ++closes; }
};

// The host is declared before the channel because the channel's initializer uses it. The handlers
// capture this, so a Fixture has to stay where it was built.
struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<DataChannel> channel = std::make_shared<DataChannel>(7, "input", ChannelOptions{}, host);
  std::vector<std::string> seen;
  Fixture() {
    channel->OnOpen([this] { seen.push_back("open"); });
    channel->OnClose([this] { seen.push_back("close"); });
    channel->OnMessage([this](const DataChannelMessage& m) {
      seen.push_back(std::string(m.binary ? "binary:" : "text:") + std::string(m.Text()));
    });
  }
};

TEST(DataChannelTest, SendsOnlyWhileOpen) {
  Fixture f;
  EXPECT_EQ(f.channel->State(), DataChannelState::Connecting);
  EXPECT_EQ(f.channel->SendText("early").Message(), "data channel \"input\" is not open");
  // The argument is the maximum message size, 4 here: "abcd" just fits and "abcde" does not.
  f.channel->DeliverOpen(4);
  EXPECT_EQ(f.channel->State(), DataChannelState::Open);
  EXPECT_TRUE(f.channel->SendText("abcd").IsNil());
  EXPECT_TRUE(f.channel->SendText("").IsNil());
  const uint8_t bin[] = {1, 2};
  EXPECT_TRUE(f.channel->SendBinary(bin).IsNil());
  EXPECT_EQ(f.channel->SendText("abcde").Message(), "message of 5 bytes exceeds the maximum message size 4");
  // The early and the oversized text were refused in the channel itself and did not reach the
  // host.
  ASSERT_EQ(f.host->sent.size(), 3u);
  EXPECT_EQ(f.host->sent[0], (std::pair<Bytes, bool>{{'a', 'b', 'c', 'd'}, false}));
  EXPECT_EQ(f.host->sent[1], (std::pair<Bytes, bool>{{}, false}));
  EXPECT_EQ(f.host->sent[2], (std::pair<Bytes, bool>{{1, 2}, true}));

  f.channel->Close();
  f.channel->Close();
  EXPECT_EQ(f.host->closes, 1) << "Close is idempotent";
  EXPECT_EQ(f.channel->State(), DataChannelState::Closing);
  // Sending is already refused in the Closing state, before the close has been confirmed.
  EXPECT_EQ(f.channel->SendText("late").Message(), "data channel \"input\" is closed");
  // Repeats of DeliverClosed and Close after the end must neither run the handler again nor post a
  // second close.
  f.channel->DeliverClosed();
  f.channel->DeliverClosed();
  f.channel->Close();
  EXPECT_EQ(f.channel->State(), DataChannelState::Closed);
  EXPECT_EQ(f.host->closes, 1);
  EXPECT_FALSE(f.channel->SendBinary(bin).IsNil());
  EXPECT_EQ(f.seen, (std::vector<std::string>{"open", "close"}));
}

TEST(DataChannelTest, DeliversEventsInStateOrder) {
  Fixture f;
  // Not kept for later either: "x" is missing from the list after the channel opens.
  f.channel->DeliverMessage({{'x'}, false});  // before open: not delivered
  f.channel->DeliverOpen(100);
  f.channel->DeliverOpen(100);
  f.channel->DeliverMessage({{'h', 'i'}, false});
  f.channel->DeliverMessage({{'b'}, true});
  f.channel->DeliverMessage({{}, true});
  f.channel->Close();
  f.channel->DeliverMessage({{'z'}, false});  // closing: discarded
  f.channel->DeliverClosed();
  EXPECT_EQ(f.seen, (std::vector<std::string>{"open", "text:hi", "binary:b", "binary:", "close"}));
}

TEST(DataChannelTest, HandlersMayCallBackIntoTheChannel) {
  Fixture f;
  // The channel must count as open before this handler runs, or the send would be refused.
  // Handlers that ran under a non-recursive lock would deadlock on such calls.
  f.channel->OnOpen([&] { EXPECT_TRUE(f.channel->SendText("hello").IsNil()); });
  f.channel->OnMessage([&](const DataChannelMessage&) { f.channel->Close(); });
  f.channel->DeliverOpen(100);
  f.channel->DeliverMessage({{'q'}, false});
  EXPECT_EQ(f.host->sent.size(), 1u);
  EXPECT_EQ(f.host->closes, 1);
}

// A message waits in its channel's backlog until the channel hands it to
// the handler (or discards it): then its room is free again, whatever the
// handler keeps.
TEST(DataChannelTest, HandingAMessageOverGivesBackItsRoom) {
  Fixture f;
  // Room for two messages and 100 bytes in total.
  auto backlog = ReceiveBacklog::Create({2, 100});
  // Plays the receiving side: room is taken when the message arrives, before the channel sees it.
  auto received = [&](size_t size) {
    DataChannelMessage m(Bytes(size, 'm'), false);
    m.backlogEntry = backlog->Admit(size);
    return m;
  };
  EXPECT_EQ(f.channel->ReceiveCounts().droppedMessages, 0u) << "no message yet";
  std::vector<DataChannelMessage> kept;
  f.channel->OnMessage([&](const DataChannelMessage& m) { kept.push_back(m); });
  f.channel->DeliverOpen(100);
  const DataChannelMessage first = received(60), second = received(30);
  // Refused on both counts: 90 + 20 bytes is over 100, and two messages are already waiting. The
  // drop is counted and shows up in the channel's figures below.
  EXPECT_FALSE(backlog->Admit(20)) << "full: 110 bytes";
  f.channel->DeliverMessage(first);
  // 90 - 60 = 30. Both first and the handler's copy still exist here, so the room comes back by an
  // explicit release and not by the message being destroyed.
  EXPECT_EQ(backlog->Snapshot().bytes, 30u) << "the handler's copy holds no room";
  // The channel was given no backlog when it was built; it gets to the figures through the
  // messages delivered to it.
  const ReceiveBacklog::Counts c = f.channel->ReceiveCounts();
  EXPECT_EQ(c.messages, 1u);
  EXPECT_EQ(c.droppedMessages, 1u);
  EXPECT_EQ(c.droppedBytes, 20u);
  f.channel->Close();
  f.channel->DeliverMessage(second);  // closing: discarded, room given back all the same
  EXPECT_EQ(backlog->Snapshot().messages, 0u);
  EXPECT_EQ(kept.size(), 1u);
}

TEST(DataChannelTest, OutlivesItsPeerConnection) {
  Fixture f;
  f.channel->DeliverOpen(100);
  // Destroys the host, which works because the channel does not keep it alive.
  f.host.reset();
  EXPECT_EQ(f.channel->SendText("x").Message(), "data channel \"input\" is closed");
  f.channel->Close();
  // With no host to confirm the close, the channel goes straight to Closed instead of waiting in
  // Closing.
  EXPECT_EQ(f.channel->State(), DataChannelState::Closed);
  // A close never delivered by the gone peer connection: no handler runs.
  EXPECT_EQ(f.seen, (std::vector<std::string>{"open"}));
}

}  // namespace
}  // namespace tavrin::rtc::sctp
