/*
 * Drives a single ChannelMux by hand, with no association or network behind it. A test calls
 * Create, Start, Send or Close as the application would and the Handle methods as the association
 * would, then drains two queues: PollAction for what the mux wants sent or reset, PollEvent for
 * what it tells the application. Draining empties a queue, so tests drain after their setup to
 * keep later counts exact. Start has to come before channels get streams, since the stream parity
 * depends on the DTLS role it passes.
 */
#include "rtc/sctp/ChannelMux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::rtc::sctp {
namespace {

using dtls::DTLSRole;

// Polls until the mux has nothing left, keeping the order. A second call returns just what was
// queued since the first, which is what makes the size checks below meaningful.
std::vector<MuxAction> Actions(ChannelMux& mux) {
  std::vector<MuxAction> out;
  while (auto a = mux.PollAction()) out.push_back(std::move(*a));
  return out;
}
std::vector<ChannelEvent> Events(ChannelMux& mux) {
  std::vector<ChannelEvent> out;
  while (auto e = mux.PollEvent()) out.push_back(std::move(*e));
  return out;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Twelve fixed bytes, then the label. Bytes 8 and 9 hold the label length, high byte first: 0x00
// 0x05 for the five letters.
const Bytes kOpenInput = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                          'i', 'n', 'p', 'u', 't'};
// Differs from kOpenInput in byte 1, where 0x80 marks the channel unordered, and in its one-letter
// label.
const Bytes kOpenUnordered = {0x03, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 'u'};

// Incoming messages carry the PPID as a raw number, since a peer may send one that the PPID enum
// lacks, such as 99 below.
constexpr uint32_t kDCEP = 50;

TEST(ChannelMuxTest, StreamIDsFollowTheDTLSRole) {
  struct Case {
    DTLSRole role;
    uint16_t streams;
    std::vector<std::optional<uint16_t>> ids;  // of three channels
  };
  const std::vector<Case> cases = {
      {DTLSRole::Client, 1024, {0, 2, 4}},
      {DTLSRole::Server, 1024, {1, 3, 5}},
      {DTLSRole::Client, 3, {0, 2, std::nullopt}},  // no even stream left below 3
      {DTLSRole::Server, 2, {1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "role " << (c.role == DTLSRole::Client ? "client" : "server") << ", "
                                    << c.streams << " streams");
    ChannelMux mux;
    std::vector<ChannelID> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(mux.Create("c" + std::to_string(i), {}).value());
    EXPECT_TRUE(Actions(mux).empty()) << "nothing goes out before the association is up";
    // Without a role there is no parity yet, so a channel created early has no stream.
    EXPECT_EQ(mux.StreamID(ids[0]), std::nullopt);
    // Start hands out streams in creation order, stepping by two: a server with 2 streams gives 1
    // to the first channel, and the next id, 3, is already out of range.
    mux.Start(c.role, c.streams, 65536);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(mux.StreamID(ids[i]), c.ids[i]) << "channel " << i;
    size_t opens = 0, closes = 0;
    for (auto& e : Events(mux)) {
      opens += std::holds_alternative<ChannelOpenEvent>(e);
      closes += std::holds_alternative<ChannelClosedEvent>(e);
    }
    // For {0, 2, nullopt} this is 2, so two open events and one closed event are expected.
    const size_t fitting = std::count_if(c.ids.begin(), c.ids.end(), [](auto id) { return id.has_value(); });
    EXPECT_EQ(opens, fitting);
    EXPECT_EQ(closes, 3 - fitting) << "a channel without a stream is closed, not left hanging";
  }
}

TEST(ChannelMuxTest, AnnouncesItsChannelsInBand) {
  ChannelMux mux;
  auto id = mux.Create("input", {}).value();
  mux.Start(DTLSRole::Client, 1024, 65536);
  auto actions = Actions(mux);
  ASSERT_EQ(actions.size(), 1u);
  const auto& open = std::get<OutgoingMessage>(actions[0]);
  EXPECT_EQ(open.streamID, 0);
  EXPECT_EQ(open.ppid, PPID::DCEP);
  // The announcement itself goes ordered, so that data sent after it on the stream cannot overtake
  // it.
  EXPECT_FALSE(open.unordered);
  EXPECT_EQ(open.data, kOpenInput);
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 1u);
  // The channel opens at Start, with no acknowledgement from the peer having been handed in.
  EXPECT_EQ(std::get<ChannelOpenEvent>(events[0]).id, id);

  // Created after the start: announced at once.
  auto late = mux.Create("late", {}).value();
  // Stream 0 is taken by the first channel, so the next even one is used.
  EXPECT_EQ(mux.StreamID(late), 2);
  EXPECT_EQ(Actions(mux).size(), 1u);
}

TEST(ChannelMuxTest, FramesMessagesByPPID) {
  ChannelMux mux;
  auto id = mux.Create("input", {}).value();
  // A refused send must leave nothing behind either: the first case below would otherwise find an
  // extra action.
  EXPECT_FALSE(mux.Send(id, B("early"), false).IsNil()) << "a send before open is an error";
  // The maximum message size is 8 here, small enough to test both sides of the limit with short
  // strings.
  mux.Start(DTLSRole::Client, 1024, 8);
  // Throws away the OPEN and the open event, so each case sees its own message alone.
  Actions(mux);
  Events(mux);
  struct Case {
    const char* name;
    Bytes data;
    bool binary;
    PPID ppid;
    Bytes wire;
  };
  // RFC 8831 §6.6: empty messages are one zero byte under PPID 56 / 57.
  const std::vector<Case> cases = {
      {"text", B("hi"), false, PPID::String, B("hi")},
      {"binary", {1, 2, 3}, true, PPID::Binary, {1, 2, 3}},
      {"empty text", {}, false, PPID::StringEmpty, {0}},
      {"empty binary", {}, true, PPID::BinaryEmpty, {0}},
      {"text at the maximum", B("12345678"), false, PPID::String, B("12345678")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mux.Send(id, c.data, c.binary).IsNil());
    auto actions = Actions(mux);
    ASSERT_EQ(actions.size(), 1u);
    const auto& m = std::get<OutgoingMessage>(actions[0]);
    EXPECT_EQ(m.streamID, 0);
    EXPECT_EQ(m.ppid, c.ppid);
    EXPECT_EQ(m.data, c.wire);
  }
  // Eight bytes passed above and nine are refused, so the limit is inclusive. The refusal happens
  // before anything is queued.
  Error tooLarge = mux.Send(id, B("123456789"), false);
  EXPECT_EQ(tooLarge.Message(), "message of 9 bytes exceeds the maximum message size 8");
  EXPECT_TRUE(Actions(mux).empty());

  // And the other way: each PPID delivers its kind; unknown ones are dropped.
  mux.HandleMessage(0, 51, B("text"));
  mux.HandleMessage(0, 53, {9});
  mux.HandleMessage(0, 56, {0});
  mux.HandleMessage(0, 57, {0});
  mux.HandleMessage(0, 52, B("partial, deprecated"));
  mux.HandleMessage(0, 99, B("unknown"));
  // PPID 51 is valid, so this one is dropped for its stream: the sole channel sits on stream 0.
  mux.HandleMessage(6, 51, B("no channel on this stream"));
  auto events = Events(mux);
  // Seven messages went in; the two unsupported PPIDs and the one on stream 6 produce no event.
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::pair<Bytes, bool>> got;
  for (auto& e : events) {
    auto& m = std::get<ChannelMessageEvent>(e);
    EXPECT_EQ(m.id, id);
    got.emplace_back(m.data, m.binary);
  }
  // The zero byte under 56 and 57 is a placeholder and must be stripped, so both empty messages
  // arrive with no bytes.
  EXPECT_EQ(got, (std::vector<std::pair<Bytes, bool>>{{B("text"), false}, {{9}, true}, {{}, false}, {{}, true}}));
}

TEST(ChannelMuxTest, UnorderedChannelSendsOrderedUntilAcknowledged) {
  ChannelMux mux;
  auto id = mux.Create("u", {.ordered = false, .protocol = ""}).value();
  mux.Start(DTLSRole::Client, 1024, 65536);
  auto open = std::get<OutgoingMessage>(Actions(mux).at(0));
  EXPECT_EQ(open.data[1], 0x80) << "announced as DATA_CHANNEL_RELIABLE_UNORDERED";
  EXPECT_FALSE(open.unordered);
  ASSERT_TRUE(mux.Send(id, B("a"), false).IsNil());
  // An unordered message could reach the peer before the OPEN, when the peer does not know the
  // channel yet. Until the ACK proves the OPEN arrived, data stays ordered.
  EXPECT_FALSE(std::get<OutgoingMessage>(Actions(mux).at(0)).unordered) << "RFC 8832 §6: ordered before the ACK";
  // A single 0x02 byte is DATA_CHANNEL_ACK. From here on the channel's own unordered setting
  // applies.
  mux.HandleMessage(0, kDCEP, {0x02});
  ASSERT_TRUE(mux.Send(id, B("b"), false).IsNil());
  EXPECT_TRUE(std::get<OutgoingMessage>(Actions(mux).at(0)).unordered);
}

TEST(ChannelMuxTest, SurfacesChannelsThePeerOpens) {
  ChannelMux mux;
  // As the client, this mux owns the even streams, so the peer's channels below come in on odd
  // ones.
  mux.Start(DTLSRole::Client, 1024, 65536);
  mux.HandleMessage(1, kDCEP, kOpenInput);
  mux.HandleMessage(3, kDCEP, kOpenUnordered);
  auto actions = Actions(mux);
  // One ACK for each OPEN, in the order they arrived.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<OutgoingMessage>(actions[0]).streamID, 1);
  EXPECT_EQ(std::get<OutgoingMessage>(actions[0]).data, Bytes{0x02}) << "answered with DATA_CHANNEL_ACK";
  EXPECT_EQ(std::get<OutgoingMessage>(actions[0]).ppid, PPID::DCEP);
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 2u);
  auto first = std::get<RemoteChannelEvent>(events[0]);
  EXPECT_EQ(first.label, "input");
  EXPECT_TRUE(first.ordered);
  EXPECT_FALSE(std::get<RemoteChannelEvent>(events[1]).ordered);
  EXPECT_EQ(mux.StreamID(first.id), 1);

  // Its messages reach it, and ours go back on its stream.
  mux.HandleMessage(1, 51, B("hello"));
  EXPECT_EQ(std::get<ChannelMessageEvent>(Events(mux).at(0)).id, first.id);
  // A channel the peer opened can be sent on at once; it needs no further handshake from our side.
  ASSERT_TRUE(mux.Send(first.id, B("back"), false).IsNil());
  EXPECT_EQ(std::get<OutgoingMessage>(Actions(mux).at(0)).streamID, 1);
}

TEST(ChannelMuxTest, MalformedOrMisplacedControlMessagesCostOnlyTheirStream) {
  ChannelMux mux;
  auto mine = mux.Create("input", {}).value();
  mux.Start(DTLSRole::Client, 1024, 65536);
  Actions(mux);
  Events(mux);

  struct Case {
    const char* name;
    uint16_t stream;
    Bytes bytes;
  };
  // Stream 4 is even and so belongs to this client: a well-formed OPEN there is refused because of
  // where it arrived. The other two sit on the peer's odd streams and fail on their content.
  const std::vector<Case> cases = {
      {"garbage on a free stream", 5, {0x03, 0x00}},
      {"OPEN on our parity", 4, kOpenInput},
      {"unknown message type", 7, {0x09}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mux.HandleMessage(c.stream, kDCEP, c.bytes);
    auto actions = Actions(mux);
    // The answer to each is a reset of the stream it came in on, and no ACK.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<StreamResetRequest>(actions[0]).streamID, c.stream);
    EXPECT_TRUE(Events(mux).empty()) << "no channel appears";
  }
  // Our channel is untouched by all that...
  EXPECT_TRUE(mux.Send(mine, B("still open"), false).IsNil());
  Actions(mux);
  // ...until a malformed message arrives on its own stream: then it closes.
  mux.HandleMessage(0, kDCEP, {0x03, 0x00, 0x00});
  auto actions = Actions(mux);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<StreamResetRequest>(actions[0]).streamID, 0);
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 1u);
  auto closed = std::get<ChannelClosedEvent>(events[0]);
  EXPECT_EQ(closed.id, mine);
  // The parser's error text travels into the close reason, so the application can learn why its
  // channel went away.
  EXPECT_NE(closed.reason.Message().find("malformed DCEP message"), std::string::npos);
  EXPECT_FALSE(mux.Send(mine, B("x"), false).IsNil());
}

TEST(ChannelMuxTest, ClosesByStreamReset) {
  // We close: reset our side, report closed when the reset completes; the
  // stream is reused only once the peer has reset its side too.
  ChannelMux mux;
  auto id = mux.Create("a", {}).value();
  mux.Start(DTLSRole::Client, 1024, 65536);
  Actions(mux);
  Events(mux);
  mux.Close(id);
  mux.Close(id);
  auto actions = Actions(mux);
  ASSERT_EQ(actions.size(), 1u) << "Close is idempotent";
  EXPECT_EQ(std::get<StreamResetRequest>(actions[0]).streamID, 0);
  // While the reset is outstanding the error says "closing"; a channel that has ended says
  // "closed" instead.
  EXPECT_EQ(mux.Send(id, B("x"), false).Message(), "data channel is closing");
  // The association reports that our reset has completed, and this is what raises the closed
  // event.
  mux.HandleOutgoingReset({0});
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ChannelClosedEvent>(events[0]).id, id);
  auto b = mux.Create("b", {}).value();
  EXPECT_EQ(mux.StreamID(b), 2) << "stream 0 is still half open";
  EXPECT_EQ(Actions(mux).size(), 1u) << "b's OPEN";
  Events(mux);
  mux.HandleIncomingReset({0});
  EXPECT_TRUE(Events(mux).empty()) << "closed once only";
  EXPECT_TRUE(Actions(mux).empty()) << "our side of 0 is already reset";
  auto c = mux.Create("c", {}).value();
  // With 0 released and 2 held by b, the lowest free even stream is taken rather than the next
  // higher one, 4.
  EXPECT_EQ(mux.StreamID(c), 0);
}

TEST(ChannelMuxTest, PeerClosesByStreamReset) {
  ChannelMux mux;
  auto id = mux.Create("a", {}).value();
  mux.Start(DTLSRole::Server, 1024, 65536);
  Actions(mux);
  Events(mux);
  // The server's first channel is on stream 1. Unlike a local Close, a reset by the peer raises
  // the closed event without waiting for our own reset to complete.
  mux.HandleIncomingReset({1, 9});  // 9: no channel there, ignored
  auto actions = Actions(mux);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<StreamResetRequest>(actions[0]).streamID, 1) << "RFC 8831 §6.7: reset ours in turn";
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ChannelClosedEvent>(events[0]).id, id);
  mux.HandleMessage(1, 51, B("late"));
  EXPECT_TRUE(Events(mux).empty()) << "nothing is delivered after the close";
  // Closing a channel the peer already closed must not request a second reset of the stream.
  mux.Close(id);
  EXPECT_TRUE(Actions(mux).empty());
}

TEST(ChannelMuxTest, EndOfAssociationClosesEveryChannel) {
  ChannelMux mux;
  auto pending = mux.Create("never started", {}).value();
  // Even a channel that was still waiting for Start gets its closed event, carrying the error
  // given here as its reason.
  mux.HandleAssociationClosed(Error::New("SCTP association lost"));
  auto events = Events(mux);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ChannelClosedEvent>(events[0]).id, pending);
  EXPECT_EQ(std::get<ChannelClosedEvent>(events[0]).reason.Message(), "SCTP association lost");
  // No association can come up any more, so a new channel is refused instead of waiting for a
  // Start.
  EXPECT_FALSE(mux.Create("after", {}).ok());
  EXPECT_EQ(mux.Send(pending, B("x"), false).Message(), "data channel is closed");
}

}  // namespace
}  // namespace tavrin::rtc::sctp
