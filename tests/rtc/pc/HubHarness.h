// A PeerHub against the offerer core of OffererCore.h, wired back to back in
// memory: made-up addresses, a 10 ms clock, seeded randomness and a drop
// filter, and optionally an in-memory TURN server between the two (the drop
// filter applies to direct traffic only). A watcher sees every datagram,
// relayed ones included, before it is routed: tests inject a third party's
// datagrams from there at a chosen moment. No sockets, no threads, no
// sleeping; every run is the same.
//
// Flush moves datagrams both ways until neither side has any; Tick advances
// the clock by 10 ms and runs whichever side's deadline has come (and the
// media drain a track writer asked for). It also checks the driver
// invariant of the hub: PollTimeout is a getter and never sends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "rtc/api/DefaultProcessors.h"
#include "rtc/pc/PeerHub.h"
#include "tests/rtc/ice/FakeTURNServer.h"
#include "tests/rtc/pc/OffererCore.h"
#include "tests/rtc/pc/TestAPI.h"

namespace tavrin::rtc::testing {

using namespace std::chrono_literals;

inline ice::RandomSource Seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng] { return (*rng)(); };
}

inline std::unique_ptr<API> HarnessAPI(const std::function<void(ProcessorRegistry&)>& extra = {}) {
  return TestAPI({}, {}, extra);
}

struct HubHarnessOptions {
  uint64_t seed = 1;
  bool offerSetupActive = false;
  bool offerSendVideo = false;  // the offerer also sends video (OffererCore::Options::sendVideo)
  size_t pendingResolutions = 0;  // STUN names the test answers itself
  std::function<void(ProcessorRegistry&)> processors;
  bool dataChannel = false;  // the offer has a data-channel section
  std::optional<uint8_t> offerPlayoutDelay;  // OffererCore::Options::playoutDelayExtension
};

class HubHarness {
 public:
  using Options = HubHarnessOptions;

  const net::SocketAddress answererAddress = net::SocketAddress::Parse("10.0.0.1:5000").value();
  const net::SocketAddress offererAddress = net::SocketAddress::Parse("10.0.0.2:6000").value();

  std::unique_ptr<API> api;
  std::unique_ptr<pc::PeerHub> hub;
  std::unique_ptr<OffererCore> offerer;
  SteadyTime start = SteadyTime{} + 1h;
  SteadyTime now = start;
  WallTime wall{1'800'000'000, 0, 0, "UTC"};
  std::shared_ptr<std::atomic<bool>> wakeRequested = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<SteadyTime, pc::HubEvent>> events;
  // Returns true to lose a datagram; fromHub tells its direction.
  std::function<bool(const ice::Transmit&, bool fromHub)> drop;
  // Sees every datagram either side sends, before the drop filter.
  std::function<void(const ice::Transmit&, bool fromHub)> watch;
  size_t hubDatagrams = 0;  // sent by the hub
  ice::harness::FakeTURNServer* turn = nullptr;  // relays for the hub when set

  explicit HubHarness(const Options& options) {
    api = HarnessAPI(options.processors);
    pc::HubConfig config;
    config.random = Seeded(options.seed);
    config.hostAddresses = {answererAddress};
    config.dualStack = false;
    config.pendingResolutions = options.pendingResolutions;
    config.resolveDeadline = start + 2s;
    config.wallClock = [this] { return wall; };
    config.wake = [flag = wakeRequested] { *flag = true; };
    hub = std::make_unique<pc::PeerHub>(*api, dtls::Certificate::Generate().value(), std::move(config));
    OffererCore::Options o;
    o.setupActive = options.offerSetupActive;
    o.dataChannel = options.dataChannel;
    o.sendVideo = options.offerSendVideo;
    o.playoutDelayExtension = options.offerPlayoutDelay;
    o.random = Seeded(options.seed + 1000);
    offerer = std::make_unique<OffererCore>(std::move(o), dtls::Certificate::Generate("offerer").value(),
                                            offererAddress);
    offerer->StartGathering(now);
  }

  // Offer, answer, candidates both ways; returns the answer text.
  std::string Negotiate() {
    EXPECT_FALSE(hub->SetRemoteDescription({sdp::SDPType::Offer, offerer->OfferSDP()}, now));
    EXPECT_FALSE(hub->AddICECandidate(offerer->Candidate(), now));
    Result<sdp::RTCSessionDescription> answer = hub->CreateAnswer(now);
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return "";
    EXPECT_FALSE(hub->SetLocalDescription(*answer, now));
    EXPECT_FALSE(offerer->SetAnswer(answer->SDP, now));
    Flush();
    return answer->SDP;
  }

  void Flush() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      while (std::optional<pc::HubEvent> e = hub->PollEvent()) {
        if (auto* c = std::get_if<pc::LocalCandidate>(&*e); c && c->candidate) {
          offerer->AddRemoteCandidate(*c->candidate, now);
        }
        events.emplace_back(now, std::move(*e));
        moved = true;
      }
      while (std::optional<ice::Transmit> t = hub->PollTransmit()) {
        ++hubDatagrams;
        moved = true;
        if (watch) watch(*t, true);
        if (turn && t->remote == turn->address) {
          for (ice::Transmit& out : turn->FromClient(*t, now)) deliverFromRelay(std::move(out));
          continue;
        }
        if (t->remote != offererAddress || (drop && drop(*t, true))) continue;
        offerer->HandleDatagram({t->remote, t->local, std::move(t->bytes)}, now);
      }
      while (std::optional<ice::Transmit> t = offerer->PollTransmit()) {
        moved = true;
        if (watch) watch(*t, false);
        if (turn && t->remote == turn->relayed) {
          for (ice::Transmit& out : turn->FromPeer(t->local, t->bytes)) deliverFromRelay(std::move(out));
          continue;
        }
        if (t->remote != answererAddress || (drop && drop(*t, false))) continue;
        hub->HandleDatagram({t->remote, t->local, std::move(t->bytes)}, now);
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "datagrams kept bouncing";
  }

  // A datagram to the hub's host address from anyone; the caller flushes
  // (it may be inside Flush, in the watcher).
  void SendToHub(const net::SocketAddress& from, std::vector<uint8_t> bytes) {
    hub->HandleDatagram({answererAddress, from, std::move(bytes)}, now);
  }

  void deliverFromRelay(ice::Transmit t) {
    if (t.remote == offererAddress) offerer->HandleDatagram({t.remote, t.local, std::move(t.bytes)}, now);
    if (t.remote == answererAddress) hub->HandleDatagram({t.remote, t.local, std::move(t.bytes)}, now);
  }

  void Tick() {
    now += 10ms;
    wall.nanos += 10'000'000;
    if (wall.nanos >= 1'000'000'000) {
      wall.nanos -= 1'000'000'000;
      ++wall.unixSeconds;
    }
    const size_t before = hubDatagrams;
    (void)hub->PollTimeout();
    (void)hub->PollTimeout();
    EXPECT_FALSE(hub->PollTransmit()) << "PollTimeout sent something";
    hubDatagrams = before;
    if (wakeRequested->exchange(false)) hub->HandleMediaReady(now);
    if (hub->PollTimeout() <= now) hub->HandleTimeout(now);
    if (offerer->PollTimeout() <= now) offerer->HandleTimeout(now);
    Flush();
  }

  // Ticks until pred holds; false after limit of simulated time.
  bool RunUntil(const std::function<bool()>& pred, Nanoseconds limit = 30s) {
    const SteadyTime end = now + limit;
    while (!pred()) {
      if (now >= end) return false;
      Tick();
    }
    return true;
  }
  void RunFor(Nanoseconds d) {
    const SteadyTime end = now + d;
    while (now < end) Tick();
  }

  template <class E>
  std::vector<std::pair<SteadyTime, E>> EventsOf() const {
    std::vector<std::pair<SteadyTime, E>> out;
    for (const auto& [t, e] : events) {
      if (auto* x = std::get_if<E>(&e)) out.emplace_back(t, *x);
    }
    return out;
  }
  // Both ends see the connection up: ours connected, the offerer's DTLS too.
  bool Connected() const {
    const auto states = States();
    return !states.empty() && states.back() == PeerConnectionState::Connected &&
           offerer->observed().dtlsState == dtls::DTLSState::Connected;
  }
  std::vector<PeerConnectionState> States() const {
    std::vector<PeerConnectionState> out;
    for (const auto& [t, e] : EventsOf<pc::ConnectionStateChanged>()) out.push_back(e.state);
    return out;
  }
};

}  // namespace tavrin::rtc::testing
