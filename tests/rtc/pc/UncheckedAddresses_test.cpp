// What is not STUN counts only from an address ICE has checked: a third
// party that knows our port cannot fail the handshake with a forged alert,
// end the session or slip media in, whether it sends to our host address or
// to our TURN relay. The same bytes from the viewer's own address still act.
// All in memory against the offerer core (HubHarness.h).
#include <gtest/gtest.h>

#include <algorithm>

#include "rtc/rtcp/PictureLossIndication.h"
#include "tests/rtc/pc/HubHarness.h"
#include "tests/rtc/pc/TestSamples.h"

namespace tavrin::rtc::testing {
namespace {

const net::SocketAddress kOtherHost = net::SocketAddress::Parse("10.0.0.66:6000").value();
// The viewer's host, another port: a TURN server's permissions go by IP, so
// this one reaches our relay too.
const net::SocketAddress kViewerOtherPort = net::SocketAddress::Parse("10.0.0.2:6001").value();

bool isDTLS(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
bool isSRTCP(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] >= 128 && b[0] <= 191 && b[1] >= 192; }
bool isBindingRequest(std::span<const uint8_t> b) { return b.size() >= 20 && b[0] == 0 && b[1] == 1; }

// A DTLS 1.2 record as anyone can forge it: no keys needed.
std::vector<uint8_t> record(uint8_t type, uint8_t epoch, std::vector<uint8_t> body) {
  std::vector<uint8_t> r = {type, 0xfe, 0xfd, 0, epoch, 0, 0, 0, 0, 0, 7};
  r.push_back(static_cast<uint8_t>(body.size() >> 8));
  r.push_back(static_cast<uint8_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
const std::vector<uint8_t> kFatalAlert = record(21, 0, {2, 40});  // handshake_failure
const std::vector<uint8_t> kGarbageHandshake = record(22, 0, std::vector<uint8_t>(40, 0xa5));
const std::vector<uint8_t> kGarbageApplicationData = record(23, 1, std::vector<uint8_t>(48, 0x5a));

HubHarnessOptions roleOptions(bool offerActive, uint64_t seed) {
  HubHarnessOptions o;
  o.seed = seed;
  o.offerSetupActive = offerActive;
  return o;
}

// Runs fn on the first DTLS datagram either side sends, before it is
// delivered: the handshake has begun and not ended.
void onFirstDTLS(HubHarness& h, std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  h.watch = [done, fn = std::move(fn)](const ice::Transmit& t, bool) {
    if (*done || !isDTLS(t.bytes)) return;
    *done = true;
    fn();
  };
}

// A key frame goes out and arrives whole.
void expectStreams(HubHarness& h, media::LocalSampleTrack& track) {
  const size_t before = h.offerer->observed().rtp.size();
  ASSERT_FALSE(track.WriteSample({Keyframe(), Nanoseconds(66'666'666)}));
  h.Tick();
  EXPECT_GT(h.offerer->observed().rtp.size(), before) << "nothing streamed";
  EXPECT_EQ(h.offerer->observed().unprotectFailures, 0u);
}

bool everFailed(const HubHarness& h) {
  const auto states = h.States();
  return std::find(states.begin(), states.end(), PeerConnectionState::Failed) != states.end();
}

enum class When { Handshake, Connected };
struct ForgeryCase {
  const char* name;
  bool offerActive;  // the viewer is the DTLS client
  When when;
  const std::vector<uint8_t>& bytes;
  net::SocketAddress from;
};

void forgeAndStream(const ForgeryCase& c) {
  HubHarness h(roleOptions(c.offerActive, 21));
  const auto track = NewTrack();
  ASSERT_TRUE(h.hub->AddTrack(track));
  const auto forge = [&] {
    for (int i = 0; i < 3; ++i) h.SendToHub(c.from, c.bytes);
  };
  if (c.when == When::Handshake) onFirstDTLS(h, forge);
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s)) << "never connected";
  if (c.when == When::Connected) {
    forge();
    h.Flush();
  }
  h.RunFor(200ms);
  EXPECT_TRUE(h.Connected());
  EXPECT_FALSE(everFailed(h));
  EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 3u);
  expectStreams(h, *track);
}

TEST(UncheckedAddresses, ForgedDTLSFromAnotherAddressChangesNothing) {
  const ForgeryCase cases[] = {
      {"alert from another host, we are the client", false, When::Handshake, kFatalAlert, kOtherHost},
      {"alert from the viewer's host, we are the server", true, When::Handshake, kFatalAlert, kViewerOtherPort},
      {"garbage handshake, we are the client", false, When::Handshake, kGarbageHandshake, kViewerOtherPort},
      {"garbage handshake, we are the server", true, When::Handshake, kGarbageHandshake, kOtherHost},
      {"alert once connected", false, When::Connected, kFatalAlert, kOtherHost},
      {"garbage application data once connected", true, When::Connected, kGarbageApplicationData, kViewerOtherPort},
  };
  for (const ForgeryCase& c : cases) {
    SCOPED_TRACE(c.name);
    forgeAndStream(c);
  }
}

// The filter keeps strangers out, not the viewer: its own alert during the
// handshake ends it, as DTLS says.
TEST(UncheckedAddresses, TheViewersOwnAlertStillFailsTheHandshake) {
  for (bool offerActive : {false, true}) {
    SCOPED_TRACE(offerActive ? "we are the server" : "we are the client");
    HubHarness h(roleOptions(offerActive, 22));
    onFirstDTLS(h, [&] { h.SendToHub(h.offererAddress, kFatalAlert); });
    h.Negotiate();
    h.RunFor(1s);
    EXPECT_EQ(h.hub->GetTransport().DTLSState(), dtls::DTLSState::Failed);
    EXPECT_EQ(h.hub->State(), PeerConnectionState::Failed);
    EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 0u);
  }
}

// The viewer's genuine close_notify, replayed by someone else, is dropped;
// from the viewer it closes our DTLS.
TEST(UncheckedAddresses, CloseNotifyClosesOnlyFromTheViewersAddress) {
  HubHarness h(roleOptions(false, 23));
  const auto track = NewTrack();
  ASSERT_TRUE(h.hub->AddTrack(track));
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));

  std::vector<std::vector<uint8_t>> held;
  h.drop = [&](const ice::Transmit& t, bool fromHub) {
    if (fromHub || !isDTLS(t.bytes)) return false;
    held.push_back(t.bytes);
    return true;
  };
  h.offerer->CloseDTLS(h.now);
  h.Flush();
  h.drop = nullptr;
  ASSERT_EQ(held.size(), 1u);

  h.SendToHub(kViewerOtherPort, held[0]);
  h.Flush();
  EXPECT_EQ(h.hub->GetTransport().DTLSState(), dtls::DTLSState::Connected);
  EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 1u);
  EXPECT_EQ(h.hub->State(), PeerConnectionState::Connected);
  EXPECT_TRUE(h.hub->GetTransport().MediaReady());

  h.SendToHub(h.offererAddress, held[0]);
  h.Flush();
  EXPECT_EQ(h.hub->GetTransport().DTLSState(), dtls::DTLSState::Closed);
}

// Media too: the viewer's genuine picture-loss indication, delivered first
// from another address, is not taken (nor does it use up the packet's
// replay slot); from the viewer it asks for a key frame.
TEST(UncheckedAddresses, SRTCPCountsOnlyFromTheViewersAddress) {
  HubHarness h(roleOptions(false, 24));
  const auto track = NewTrack();
  Result<std::shared_ptr<RTPSender>> sender = h.hub->AddTrack(track);
  ASSERT_TRUE(sender);
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));

  std::vector<std::vector<uint8_t>> held;
  h.drop = [&](const ice::Transmit& t, bool fromHub) {
    if (fromHub || !isSRTCP(t.bytes)) return false;
    held.push_back(t.bytes);
    return true;
  };
  ASSERT_FALSE(h.offerer->SendRTCP({rtcp::PictureLossIndication{OffererCore::kSSRC, track->SSRC()}}, h.now));
  h.Flush();
  h.drop = nullptr;
  ASSERT_EQ(held.size(), 1u);

  h.SendToHub(kOtherHost, held[0]);
  h.Flush();
  EXPECT_TRUE(h.EventsOf<pc::KeyframeRequest>().empty());
  EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 1u);

  h.SendToHub(h.offererAddress, held[0]);
  h.Flush();
  EXPECT_EQ(h.EventsOf<pc::KeyframeRequest>().size(), 1u);
}

// Through the relay: the server passes on whatever comes from the viewer's
// IP, so a forged alert from another port of the viewer's host arrives
// wrapped in a Data indication with that port. It is dropped like one sent
// to our host address.
TEST(UncheckedAddresses, RelayedDatagramsFromAnotherPortOfTheViewersHost) {
  HubHarnessOptions options = roleOptions(false, 25);
  options.pendingResolutions = 1;
  HubHarness h(options);
  ice::harness::FakeTURNServer turn;
  turn.address = net::SocketAddress::Parse("198.51.100.10:3478").value();
  turn.relayed = net::SocketAddress::Parse("198.51.100.10:50000").value();
  h.turn = &turn;
  h.drop = [](const ice::Transmit&, bool) { return true; };
  h.hub->HandleResolution(std::vector<net::SocketAddress>{turn.address}, h.now,
                          ice::TURNServer{{}, turn.username, turn.password});
  const auto track = NewTrack();
  ASSERT_TRUE(h.hub->AddTrack(track));
  const auto forge = [&] {
    for (ice::Transmit& out : turn.FromPeer(kViewerOtherPort, kFatalAlert)) h.deliverFromRelay(std::move(out));
  };
  onFirstDTLS(h, forge);
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s)) << "never connected through the relay";
  forge();
  h.Flush();
  EXPECT_EQ(turn.droppedForPermission, 0) << "the forged datagrams never reached us";
  EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 2u);
  EXPECT_FALSE(everFailed(h));
  expectStreams(h, *track);
}

// A viewer that is the DTLS client speaks as soon as its own check is
// answered, which can be before our check of the same pair succeeds: that
// ClientHello is kept, not dropped and left to a retransmission.
TEST(UncheckedAddresses, AClientHelloBeforeOurOwnCheckSucceedsIsKept) {
  HubHarness h(roleOptions(true, 26));
  std::optional<SteadyTime> helloAt;
  bool ourPairSucceededFirst = false;
  h.watch = [&](const ice::Transmit& t, bool fromHub) {
    if (fromHub || helloAt || !isDTLS(t.bytes)) return;
    helloAt = h.now;
    for (const ice::CandidatePair& p : h.hub->GetTransport().Agent().Pairs().pairs()) {
      ourPairSucceededFirst |= p.state == ice::PairState::Succeeded;
    }
  };
  // Our checks are lost until a while after the ClientHello.
  h.drop = [&](const ice::Transmit& t, bool fromHub) {
    return fromHub && isBindingRequest(t.bytes) && (!helloAt || h.now < *helloAt + 300ms);
  };
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));
  ASSERT_TRUE(helloAt);
  EXPECT_FALSE(ourPairSucceededFirst) << "the case under test did not arise";
  EXPECT_EQ(h.hub->GetTransport().UncheckedDrops(), 0u);
}

}  // namespace
}  // namespace tavrin::rtc::testing
