/*
 * Runs whole SCTP transports, usrsctp included, against each other in memory. The Harness carries
 * packets between sides a and b, collects their events, and moves a simulated clock by 10 ms a
 * tick; tests send, tick until a condition holds, and then compare what arrived. Two tests depart
 * from this: one puts a bare Association opposite the transport to send bytes a proper peer would
 * not, and the last one runs on the real clock in two threads.
 */
#include "rtc/sctp/SCTPTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "SCTPHarness.h"
#include "rtc/sctp/Association.h"

namespace tavrin::rtc::sctp {
namespace {

using namespace harness;
using dtls::DTLSRole;

// The same size and seed give the same bytes, so a test can rebuild the expected data instead of
// storing it.
Bytes Pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// CRC32c (RFC 9260 Appendix B), placed as SCTP's checksum field wants it.
void SetChecksum(Bytes& packet) {
  // The checksum is computed with its own field, bytes 8 to 11, set to zero. The packet must have
  // at least the 12-byte header.
  std::fill(packet.begin() + 8, packet.begin() + 12, 0);
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : packet) {
    crc ^= byte;
    // One bit at a time, low bit first. The mask is all ones when the low bit is set and zero
    // otherwise, so the polynomial is applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  crc = ~crc;
  // Low byte first, unlike the other header fields.
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// a opens "input" before the association exists, as a session does before
// the offer arrives; b learns of it in-band.
struct Opened {
  Harness h;
  // Each transport numbers its channels for itself; what the two sides share is the stream, so
  // tests keep both ids.
  ChannelID mine = 0;    // a's id of the channel
  ChannelID theirs = 0;  // b's id of the same channel

  void Open(SCTPTransportConfig configA = Config(DTLSRole::Client),
            SCTPTransportConfig configB = Config(DTLSRole::Server)) {
    mine = h.a.transport->CreateChannel("input", {}).value();
    h.Start(configA, configB);
    // b reports the channel when a's OPEN arrives, so from here on both sides can send.
    ASSERT_TRUE(h.RunUntil([&] { return !h.b.EventsOf<RemoteChannelEvent>().empty(); }));
    theirs = h.b.EventsOf<RemoteChannelEvent>().at(0).id;
  }
};

TEST(SCTPTransportTest, OpensAChannelInBand) {
  Opened o;
  o.Open();
  auto& h = o.h;
  EXPECT_TRUE(h.a.Connected());
  EXPECT_TRUE(h.b.Connected());
  ASSERT_EQ(h.a.EventsOf<ChannelOpenEvent>().size(), 1u);
  EXPECT_EQ(h.a.EventsOf<ChannelOpenEvent>()[0].id, o.mine);
  auto remote = h.b.EventsOf<RemoteChannelEvent>().at(0);
  EXPECT_EQ(remote.label, "input");
  EXPECT_EQ(remote.protocol, "");
  EXPECT_TRUE(remote.ordered);
  EXPECT_EQ(h.a.transport->Mux().StreamID(o.mine), 0) << "the DTLS client takes even stream ids";
  EXPECT_EQ(h.b.transport->Mux().StreamID(o.theirs), 0);

  // The server's own channels take odd ids.
  auto serverChannel = h.b.transport->CreateChannel("from server", {}).value();
  // The association is already up, so the stream is assigned within CreateChannel. It is 1
  // although b also has a channel on stream 0, which a opened.
  EXPECT_EQ(h.b.transport->Mux().StreamID(serverChannel), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.a.EventsOf<RemoteChannelEvent>().size() == 1; }));
  EXPECT_EQ(h.a.EventsOf<RemoteChannelEvent>()[0].label, "from server");
}

TEST(SCTPTransportTest, CarriesTextBinaryEmptyAndLargestMessagesBothWays) {
  Opened o;
  o.Open();
  auto& h = o.h;
  const size_t max = h.a.transport->MaxMessageSize();
  ASSERT_EQ(max, 262144u);
  // The two empty messages differ in nothing but their kind, so they show that the kind survives
  // without any data. The largest one has to be split over many packets.
  const std::vector<std::pair<Bytes, bool>> sent = {
      {B("{\"type\":\"mouse\",\"event\":\"move\"}"), false},
      {Pattern(100, 1), true},
      {{}, false},
      {{}, true},
      {Pattern(max, 2), true},
      {Pattern(1153, 3), false},  // one byte more than a packet holds
  };
  // Everything is queued in both directions before any packet is carried, so the two flows mix.
  for (const auto& [data, binary] : sent) {
    ASSERT_TRUE(h.a.transport->Send(o.mine, data, binary).IsNil());
    ASSERT_TRUE(h.b.transport->Send(o.theirs, data, binary).IsNil());
  }
  // One byte over the limit is refused at the sender and does not count among the messages awaited
  // below.
  EXPECT_FALSE(h.a.transport->Send(o.mine, Pattern(max + 1, 4), true).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.a.Messages().size() == sent.size() && h.b.Messages().size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.b.Messages()[i].id, o.theirs);
    EXPECT_EQ(h.b.Messages()[i].data, sent[i].first);
    EXPECT_EQ(h.b.Messages()[i].binary, sent[i].second);
    EXPECT_EQ(h.a.Messages()[i].id, o.mine);
    EXPECT_EQ(h.a.Messages()[i].data, sent[i].first);
    EXPECT_EQ(h.a.Messages()[i].binary, sent[i].second);
  }
  // The harness measures each packet as it leaves the transport, before any drop.
  EXPECT_LE(h.a.largestPacket, AssociationConfig{}.mtu) << "every packet fits one DTLS record";
  EXPECT_LE(h.b.largestPacket, AssociationConfig{}.mtu);
}

// An association asks for its timers every 10 ms while it is busy and
// every 200 ms once it has been quiet for a second (an idle "input"
// channel must not wake the helper a hundred times a second); a message
// makes it busy again at once, and still arrives.
TEST(SCTPTransportTest, TimersSlowDownWhileIdleAndSpeedUpForTraffic) {
  Opened o;
  o.Open();
  auto& h = o.h;
  // PollTimeout gives a point in time; subtracting the harness clock turns it into the wait the
  // transport asks for.
  auto interval = [&](Side& side) { return *side.transport->PollTimeout() - h.now; };
  ASSERT_TRUE(h.a.transport->Send(o.mine, B("key"), false).IsNil());
  EXPECT_EQ(interval(h.a), std::chrono::milliseconds(10));
  ASSERT_TRUE(h.RunUntil([&] { return h.b.Messages().size() == 1; }));
  EXPECT_EQ(interval(h.b), std::chrono::milliseconds(10)) << "a packet just came in";

  // 120 ticks of 10 ms pass the one-second quiet limit. This is simulated time, so the test does
  // not sleep.
  for (int i = 0; i < 120; ++i) h.Tick();  // 1.2 s without a message
  EXPECT_EQ(interval(h.a), std::chrono::milliseconds(200));
  EXPECT_EQ(interval(h.b), std::chrono::milliseconds(200));

  ASSERT_TRUE(h.b.transport->Send(o.theirs, B("reply"), false).IsNil());
  EXPECT_EQ(interval(h.b), std::chrono::milliseconds(10));
  const SteadyTime sent = h.now;
  ASSERT_TRUE(h.RunUntil([&] { return h.a.Messages().size() == 1; }));
  // The harness carries packets before its first tick, so the reply may arrive with the clock
  // unmoved; one tick is the most allowed.
  EXPECT_LE(h.now - sent, std::chrono::milliseconds(10)) << "sending does not wait for a timer";
  EXPECT_EQ(interval(h.a), std::chrono::milliseconds(10));
}

TEST(SCTPTransportTest, ThousandMessagesEachWayArriveWholeAndInOrderDespiteLoss) {
  Opened o;
  // Set before Open, so the association setup and the OPEN also have to survive losing two packets
  // in a hundred.
  o.h.drop = SeededLoss(0.02, 7);
  o.Open();
  auto& h = o.h;
  std::mt19937 rng(11);
  std::vector<Bytes> fromA, fromB;
  for (int i = 0; i < 1000; ++i) {
    // The seeds run from 100 to 1099 for a and from 5000 to 5999 for b, so a message delivered to
    // the wrong side or out of place will not match.
    fromA.push_back(Pattern(std::uniform_int_distribution<size_t>(1, 16384)(rng), 100 + i));
    fromB.push_back(Pattern(std::uniform_int_distribution<size_t>(1, 16384)(rng), 5000 + i));
    ASSERT_TRUE(h.a.transport->Send(o.mine, fromA.back(), true).IsNil());
    ASSERT_TRUE(h.b.transport->Send(o.theirs, fromB.back(), true).IsNil());
  }
  // MessageCount is used here because Messages copies all data received so far, which is costly
  // when repeated every tick. The 60000 ticks stand for ten simulated minutes.
  ASSERT_TRUE(h.RunUntil([&] { return h.a.MessageCount() == 1000 && h.b.MessageCount() == 1000; }, 60000))
      << h.a.MessageCount() << " / " << h.b.MessageCount();
  auto atA = h.a.Messages(), atB = h.b.Messages();
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(atB[i].data, fromA[i]) << i;
    ASSERT_EQ(atA[i].data, fromB[i]) << i;
  }
}

TEST(SCTPTransportTest, ABurstBeyondTheReceiveWindowIsPacedNotLost) {
  Opened o;
  o.Open();
  auto& h = o.h;
  // 4 MiB queued at once, four times the receive buffer.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.b.transport->Send(o.theirs, Pattern(65536, i), true).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.a.MessageCount() == 64; }));
  auto got = h.a.Messages();
  // Compared by position, so the data has to come out in order as well as complete.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i].data, Pattern(65536, i)) << i;
}

TEST(SCTPTransportTest, AMessageLargerThanWeAcceptCostsOnlyThatMessage) {
  auto configA = Config(DTLSRole::Client);
  configA.association.maxMessageSize = 65536;
  auto configB = Config(DTLSRole::Server);
  // Lifts b's own send limit to 1048576 bytes, so the oversized messages really go out and it is a
  // that has to deal with them.
  configB.remoteMaxMessageSize = 1 << 20;  // b ignores what a declared
  Opened o;
  o.Open(configA, configB);
  auto& h = o.h;
  // One byte too many, then one far over. Both are discarded by a, while the text after them and a
  // message of exactly 65536 bytes get through.
  ASSERT_TRUE(h.b.transport->Send(o.theirs, Pattern(65537, 1), true).IsNil());
  ASSERT_TRUE(h.b.transport->Send(o.theirs, Pattern(200000, 2), true).IsNil());
  ASSERT_TRUE(h.b.transport->Send(o.theirs, B("after"), false).IsNil());
  ASSERT_TRUE(h.b.transport->Send(o.theirs, Pattern(65536, 3), true).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.a.Messages().size() == 2; }));
  // The condition cannot hold, so this just runs 50 more ticks, half a simulated second, in which
  // a late third message would show up.
  h.RunUntil([] { return false; }, 50);
  ASSERT_EQ(h.a.Messages().size(), 2u);
  EXPECT_EQ(h.a.Messages()[0].data, B("after"));
  EXPECT_EQ(h.a.Messages()[1].data, Pattern(65536, 3));
  EXPECT_TRUE(h.a.EventsOf<ChannelClosedEvent>().empty());
}

TEST(SCTPTransportTest, ClosesAChannelByStreamReset) {
  Opened o;
  o.Open();
  auto& h = o.h;
  h.a.transport->CloseChannel(o.mine);
  // The second call must not lead to a second closed event; the counts of exactly one below would
  // fail.
  h.a.transport->CloseChannel(o.mine);
  ASSERT_TRUE(h.RunUntil([&] {
    return h.a.EventsOf<ChannelClosedEvent>().size() == 1 && h.b.EventsOf<ChannelClosedEvent>().size() == 1;
  }));
  EXPECT_EQ(h.a.EventsOf<ChannelClosedEvent>()[0].id, o.mine);
  EXPECT_EQ(h.b.EventsOf<ChannelClosedEvent>()[0].id, o.theirs);
  // An ordinary close carries no error, unlike one caused by a malformed message.
  EXPECT_TRUE(h.a.EventsOf<ChannelClosedEvent>()[0].reason.IsNil());
  EXPECT_FALSE(h.b.transport->Send(o.theirs, B("x"), false).IsNil());
  EXPECT_TRUE(h.a.Connected()) << "the association outlives its channels";

  // Both sides reset: stream 0 is free again and a new channel works on it.
  h.RunUntil([] { return false; }, 20);
  auto again = h.a.transport->CreateChannel("again", {}).value();
  EXPECT_EQ(h.a.transport->Mux().StreamID(again), 0);
  ASSERT_TRUE(h.RunUntil([&] { return h.b.EventsOf<RemoteChannelEvent>().size() == 2; }));
  ASSERT_TRUE(h.a.transport->Send(again, B("on the reused stream"), false).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.b.Messages().size() == 1; }));
  // The message belongs to the second channel b was told of, not to the closed one that had the
  // same stream before.
  EXPECT_EQ(h.b.Messages()[0].id, h.b.EventsOf<RemoteChannelEvent>()[1].id);
}

TEST(SCTPTransportTest, ClosingTheTransportEndsThePeersAssociation) {
  Opened o;
  o.Open();
  auto& h = o.h;
  h.a.transport->Close();
  h.a.transport->Close();
  // b hears of the end through packets alone: its state turns to not connected and its channel is
  // closed.
  ASSERT_TRUE(h.RunUntil([&] { return !h.b.Connected() && h.b.EventsOf<ChannelClosedEvent>().size() == 1; }));
  EXPECT_EQ(h.a.EventsOf<ChannelClosedEvent>().size(), 1u);
  EXPECT_FALSE(h.a.transport->CreateChannel("late", {}).ok());
}

TEST(SCTPTransportTest, GarbagePacketsAreDropped) {
  Opened o;
  o.Open();
  auto& h = o.h;
  std::mt19937 rng(3);
  Bytes captured;
  // Keeps the latest packet a sent, overwriting the one before.
  h.onPacketFromA = [&](const Bytes& p) { captured = p; };
  ASSERT_TRUE(h.a.transport->Send(o.mine, B("x"), false).IsNil());
  h.Flush();
  ASSERT_FALSE(captured.empty());
  for (int i = 0; i < 200; ++i) {
    Bytes garbage = Pattern(std::uniform_int_distribution<size_t>(1, 1200)(rng), i);
    h.b.transport->HandlePacket(garbage, h.now);
    // The remainder is less than the packet's size, so this is a strict prefix, starting with an
    // empty one when i is 0.
    Bytes cut(captured.begin(), captured.begin() + (i % captured.size()));
    h.b.transport->HandlePacket(cut, h.now);
    Bytes flipped = captured;
    // Flips one bit, at a different byte each round. CRC32c detects any single-bit error, so such
    // a packet must be dropped.
    flipped[i % flipped.size()] ^= 0x40;
    h.b.transport->HandlePacket(flipped, h.now);
  }
  ASSERT_TRUE(h.b.transport->Send(o.theirs, B("still here"), false).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.a.Messages().size() == 1; }));
  EXPECT_EQ(h.b.Messages().size(), 1u) << "the copies were not delivered again";
}

// A found hang: usrsctp never returns from an INIT for a live association
// whose parameter declares length 0. The packet must be dropped before it.
TEST(SCTPTransportTest, AnINITWithAParameterOfLengthZeroIsDroppedNotHung) {
  Opened o;
  o.Open();
  auto& h = o.h;
  Bytes captured;
  h.onPacketFromA = [&](const Bytes& p) { captured = p; };
  ASSERT_TRUE(h.a.transport->Send(o.mine, B("x"), false).IsNil());
  h.Flush();
  ASSERT_GE(captured.size(), 12u);
  // Recomputing the checksum of a genuine packet has to give back the same packet. Otherwise the
  // INIT built below might be dropped for a bad checksum, and the test would pass without reaching
  // the case it is about.
  Bytes check = captured;
  SetChecksum(check);
  ASSERT_EQ(check, captured) << "the test's checksum is not SCTP's";

  // The chunk length 0x18 is 24: 4 bytes of header, 16 fixed bytes and the 4-byte parameter.
  Bytes init{0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0,   // ports, no tag, checksum
             0x01, 0x00, 0x00, 0x18,                           // INIT, 24 bytes
             0x0B, 0xAD, 0xF0, 0x0D, 0x00, 0x10, 0x00, 0x00,   // tag, window
             0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01,   // streams, initial TSN
             0xC0, 0x00, 0x00, 0x00};                          // Forward-TSN-Supported of length 0
  // Has to come after the packet is complete, since the checksum covers every byte.
  SetChecksum(init);
  h.b.transport->HandlePacket(init, h.now);  // without the check: never returns
  ASSERT_TRUE(h.b.transport->Send(o.theirs, B("still here"), false).IsNil());
  ASSERT_TRUE(h.RunUntil([&] { return h.a.Messages().size() == 1; }));
  EXPECT_TRUE(h.b.Connected());
}

// A peer that speaks raw SCTP: sends a malformed DCEP message on the stream
// of a channel it never opened, and on the stream of ours.
TEST(SCTPTransportTest, MalformedDCEPFromThePeerCostsOnlyItsStream) {
  SCTPTransport ours;
  // An Association has no channel layer on top, so the test chooses stream, PPID and bytes freely
  // and sees resets as plain events.
  auto peer = Association::Create(AssociationConfig{}).value();
  SteadyTime now = SteadyTime{} + 2000s;
  std::vector<SCTPEvent> events;
  std::vector<AssociationEvent> peerEvents;
  // Repeats until a round moves no packet, since a packet handled on one side may produce an
  // answer on the other. Events are collected afterwards.
  auto flush = [&] {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = ours.PollTransmit()) { moved = true; peer->HandlePacket(*p, now); }
      while (auto p = peer->PollTransmit()) { moved = true; ours.HandlePacket(*p, now); }
    }
    while (auto e = ours.PollEvent()) events.push_back(std::move(*e));
    while (auto e = peer->PollEvent()) peerEvents.push_back(std::move(*e));
  };
  // Up to 2000 ticks of 10 ms, 20 simulated seconds, testing the condition before each.
  auto runUntil = [&](const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      now += 10ms;
      ours.HandleTimeout(now);
      peer->HandleTimeout(now);
      flush();
    }
    return pred();
  };
  auto input = ours.CreateChannel("input", {}).value();
  ASSERT_TRUE(ours.Start(Config(DTLSRole::Client), now).IsNil());
  ASSERT_TRUE(peer->Connect(now).IsNil());
  flush();
  ASSERT_TRUE(runUntil([&] { return ours.Mux().StreamID(input).has_value() && peer->IsUp(); }));

  // Lists the streams our side has reset, over the whole run. Nothing is removed, so the second
  // check expects {3, 0} and not {0}.
  auto resetsSeen = [&] {
    std::vector<uint16_t> out;
    for (auto& e : peerEvents) {
      if (auto* r = std::get_if<StreamResetEvent>(&e); r && r->incoming) {
        out.insert(out.end(), r->streamIDs.begin(), r->streamIDs.end());
      }
    }
    return out;
  };
  // Four bytes of an OPEN that needs at least twelve. Stream 3 has the peer's parity, so it is
  // refused for its content and not for its place.
  ASSERT_TRUE(peer->Send({3, PPID::DCEP, {0x03, 0x00, 0x00, 0x01}}).IsNil());
  ASSERT_TRUE(runUntil([&] { return resetsSeen() == std::vector<uint16_t>{3}; }));
  // The count is still our own channel alone: the broken OPEN created none.
  EXPECT_EQ(ours.Mux().ChannelCount(), 1u);

  // Our channel still carries messages...
  ASSERT_TRUE(ours.Send(input, B("ok"), false).IsNil());
  ASSERT_TRUE(runUntil([&] {
    for (auto& e : peerEvents) {
      if (auto* m = std::get_if<MessageEvent>(&e); m && m->data == B("ok")) return true;
    }
    return false;
  }));
  // ...until garbage arrives on its own stream.
  ASSERT_TRUE(peer->Send({0, PPID::DCEP, {0xFF}}).IsNil());
  ASSERT_TRUE(runUntil([&] { return resetsSeen() == std::vector<uint16_t>{3, 0}; }));
  bool closed = false;
  for (auto& e : events) {
    if (auto* c = std::get_if<ChannelClosedEvent>(&e); c && c->id == input) closed = true;
  }
  EXPECT_TRUE(closed);
  bool stillUp = false;
  for (auto& e : events) {
    // Each state event overwrites the last, so the final value is the latest state reported.
    if (auto* s = std::get_if<SCTPStateEvent>(&e)) stillUp = s->connected;
  }
  EXPECT_TRUE(stillUp);
}

// usrsctp is one library for the whole process: associations driven from
// different threads (one per peer connection) share its timers and lock.
// Each thread here runs its own pair on the real clock.
TEST(SCTPTransportTest, PairsOnSeparateThreadsDoNotDisturbEachOther) {
  // Runs a whole exchange on its own harness and reports through ok, which the main thread reads
  // after joining.
  auto runPair = [](int seed, bool* ok) {
    Harness h;
    h.now = SteadyClock::now();
    auto mine = h.a.transport->CreateChannel("input", {}).value();
    h.Start();
    auto tick = [&] {
      // Replaces Harness::Tick, which would advance simulated time: here the transports' clock
      // follows the real one, and the sleep lets it move.
      h.now = SteadyClock::now();
      h.a.transport->HandleTimeout(h.now);
      h.b.transport->HandleTimeout(h.now);
      h.Flush();
      std::this_thread::sleep_for(1ms);
    };
    // One deadline covers both waiting loops, so a stalled pair ends with ok false instead of
    // hanging the test.
    const auto deadline = SteadyClock::now() + 60s;
    while (h.b.Count<RemoteChannelEvent>() == 0 && SteadyClock::now() < deadline) tick();
    // Sizes go from 1 to 14951 bytes in steps of 50. The result of Send is ignored because a
    // refused message shows up as a missing one below.
    for (int i = 0; i < 300; ++i) (void)h.a.transport->Send(mine, Pattern(1 + i * 50, seed + i), true);
    while (h.b.MessageCount() < 300 && SteadyClock::now() < deadline) tick();
    auto got = h.b.Messages();
    *ok = got.size() == 300;
    for (size_t i = 0; *ok && i < got.size(); ++i) *ok = got[i].data == Pattern(1 + i * 50, seed + i);
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(runPair, 1, &ok1);
  // The seeds used are 1 to 300 in one thread and 100000 to 100299 in the other, so data that
  // crossed between the pairs would not match.
  std::thread t2(runPair, 100000, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
}  // namespace tavrin::rtc::sctp
