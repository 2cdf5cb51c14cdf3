// Two ICE agents wired back to back in memory, with fake STUN and TURN
// servers, a 10 ms clock and a drop filter (for direct traffic between the
// peers): no sockets, no sleeping, reproducible from the seeds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakeTURNServer.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::ice::harness {

using namespace std::chrono_literals;

inline net::SocketAddress Addr(std::string_view text) { return net::SocketAddress::Parse(text).value(); }

inline RandomSource Seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng] { return (*rng)(); };
}

inline ICEAgentConfig Config(Role role, uint64_t seed) {
  ICEAgentConfig c;
  c.role = role;
  c.random = Seeded(seed);
  return c;
}

struct Peer {
  std::string name;
  std::unique_ptr<ICEAgent> agent;
  std::vector<net::SocketAddress> hosts;
  std::vector<std::pair<SteadyTime, Event>> events;
  std::vector<std::pair<SteadyTime, Transmit>> sent;
  std::optional<SteadyTime> lastDelivered;  // last datagram it got from the other peer
  // What HandleReceive handed to the application: (from, bytes).
  std::vector<std::pair<net::SocketAddress, std::vector<uint8_t>>> payloads;

  std::vector<std::pair<SteadyTime, ConnectionState>> States() const {
    std::vector<std::pair<SteadyTime, ConnectionState>> out;
    for (const auto& [t, e] : events) {
      if (auto* s = std::get_if<StateChangeEvent>(&e)) out.emplace_back(t, s->state);
    }
    return out;
  }
  std::optional<SteadyTime> FirstTimeIn(ConnectionState state) const {
    for (const auto& [t, s] : States()) {
      if (s == state) return t;
    }
    return std::nullopt;
  }
  std::vector<Candidate> LocalCandidateEvents() const {
    std::vector<Candidate> out;
    for (const auto& [t, e] : events) {
      if (auto* c = std::get_if<LocalCandidateEvent>(&e)) out.push_back(c->candidate);
    }
    return out;
  }
  std::optional<SteadyTime> GatheringCompleteAt() const {
    for (const auto& [t, e] : events) {
      if (std::holds_alternative<GatheringCompleteEvent>(e)) return t;
    }
    return std::nullopt;
  }
  // Binding requests it sent to remote, decoded.
  std::vector<std::pair<SteadyTime, stun::Message>> RequestsTo(const net::SocketAddress& remote) const {
    std::vector<std::pair<SteadyTime, stun::Message>> out;
    for (const auto& [t, tx] : sent) {
      if (tx.remote != remote || !stun::IsSTUN(tx.bytes)) continue;
      auto m = stun::Message::Decode(tx.bytes);
      if (m.ok() && m->cls() == stun::Class::Request) out.emplace_back(t, m.value());
    }
    return out;
  }
};

// A STUN server that answers with the sender's address as a NAT in front of
// it would map it.
struct FakeSTUNServer {
  bool reachable = true;
  std::function<net::SocketAddress(const net::SocketAddress&)> map = [](const net::SocketAddress& a) { return a; };
  int requests = 0;
};

class Harness {
 public:
  static constexpr Nanoseconds kTick = 10ms;

  Harness(ICEAgentConfig configA, std::vector<net::SocketAddress> hostsA, ICEAgentConfig configB,
          std::vector<net::SocketAddress> hostsB) {
    a.name = "A";
    b.name = "B";
    a.agent = std::make_unique<ICEAgent>(std::move(configA));
    b.agent = std::make_unique<ICEAgent>(std::move(configB));
    a.hosts = std::move(hostsA);
    b.hosts = std::move(hostsB);
  }

  SteadyTime now = SteadyTime{} + 1000s;
  Peer a, b;
  std::map<net::SocketAddress, FakeSTUNServer> servers;
  std::map<net::SocketAddress, FakeTURNServer> turn;  // by server address
  // True drops the datagram from `from`.
  std::function<bool(const Peer& from, const Transmit&)> drop = [](const Peer&, const Transmit&) { return false; };

  Peer& other(const Peer& p) { return &p == &a ? b : a; }

  void Gather(Peer& p, const std::vector<net::SocketAddress>& stunServers = {},
              const std::vector<TURNServer>& turnServers = {}) {
    p.agent->StartGathering(p.hosts, stunServers, now, turnServers);
    Flush();
  }
  void ExchangeCredentials() {
    a.agent->SetRemoteCredentials(b.agent->LocalCredentials().ufrag, b.agent->LocalCredentials().password, now);
    b.agent->SetRemoteCredentials(a.agent->LocalCredentials().ufrag, a.agent->LocalCredentials().password, now);
    Flush();
  }
  // Trickles from's local candidates to `to` through "signalling".
  void Signal(Peer& from, Peer& to) {
    for (const Candidate& c : from.agent->LocalCandidates()) {
      auto parsed = Candidate::Parse(c.ToString());
      EXPECT_TRUE(parsed.ok());
      to.agent->AddRemoteCandidate(parsed.value(), now);
    }
    Flush();
  }
  void Inject(Peer& to, const net::SocketAddress& local, const net::SocketAddress& remote,
              const std::vector<uint8_t>& bytes) {
    receive(to, local, remote, bytes);
    Flush();
  }
  // Application data on from's selected pair, routed like everything else.
  bool SendData(Peer& from, const std::vector<uint8_t>& bytes) {
    auto t = from.agent->Send(bytes);
    if (t) route(from, *t);
    Flush();
    return t.has_value();
  }
  FakeTURNServer& AddTURN(const net::SocketAddress& address, const net::SocketAddress& relayed) {
    FakeTURNServer& server = turn[address];
    server.address = address;
    server.relayed = relayed;
    return server;
  }

  // Delivers everything until both agents are quiet at this instant.
  void Flush() {
    for (int guard = 0; guard < 10000; ++guard) {
      bool any = drainEvents(a);
      any |= drainEvents(b);
      any |= deliverOne(a);
      any |= deliverOne(b);
      if (!any) return;
    }
    ADD_FAILURE() << "agents never went quiet";
  }

  void Tick() {
    now += kTick;
    for (Peer* p : {&a, &b}) {
      if (p->agent->PollTimeout() <= now) {
        p->agent->HandleTimeout(now);
        // The agent must never ask to be woken again at the same instant,
        // or its driver would spin.
        EXPECT_GT(p->agent->PollTimeout(), now) << p->name;
      }
    }
    Flush();
  }
  void RunFor(Nanoseconds d) {
    const SteadyTime end = now + d;
    while (now < end) Tick();
  }
  bool RunUntil(const std::function<bool()>& done, Nanoseconds limit) {
    const SteadyTime end = now + limit;
    while (!done()) {
      if (now >= end) return false;
      Tick();
    }
    return true;
  }

 private:
  bool drainEvents(Peer& p) {
    bool any = false;
    while (auto e = p.agent->PollEvent()) {
      p.events.emplace_back(now, std::move(*e));
      any = true;
    }
    return any;
  }

  void receive(Peer& to, const net::SocketAddress& local, const net::SocketAddress& remote,
               std::span<const uint8_t> bytes) {
    if (auto r = to.agent->HandleReceive(Receive{local, remote, bytes, now})) {
      to.payloads.emplace_back(r->remote, std::vector<uint8_t>(r->bytes.begin(), r->bytes.end()));
    }
  }

  // What a TURN server sends goes to whichever peer owns the address.
  void deliverFromRelay(const Transmit& t) {
    for (Peer* p : {&a, &b}) {
      if (std::find(p->hosts.begin(), p->hosts.end(), t.remote) != p->hosts.end()) {
        receive(*p, t.remote, t.local, t.bytes);
        return;
      }
    }
  }

  bool deliverOne(Peer& from) {
    auto t = from.agent->PollTransmit();
    if (!t) return false;
    route(from, *t);
    return true;
  }

  void route(Peer& from, const Transmit& t) {
    from.sent.emplace_back(now, t);
    if (auto it = turn.find(t.remote); it != turn.end()) {
      for (const Transmit& out : it->second.FromClient(t, now)) deliverFromRelay(out);
      return;
    }
    for (auto& [address, server] : turn) {
      if (server.relayed == t.remote) {
        for (const Transmit& out : server.FromPeer(t.local, t.bytes)) deliverFromRelay(out);
        return;
      }
    }
    if (auto it = servers.find(t.remote); it != servers.end()) {
      FakeSTUNServer& server = it->second;
      ++server.requests;
      if (!server.reachable) return;
      auto request = stun::Message::Decode(t.bytes);
      EXPECT_TRUE(request.ok());
      stun::Message response(stun::Method::Binding, stun::Class::SuccessResponse, request->transactionID());
      response.AddXORMappedAddress(server.map(t.local));
      receive(from, t.local, t.remote, response.Encode());
      return;
    }
    Peer& to = other(from);
    const bool known = std::find(to.hosts.begin(), to.hosts.end(), t.remote) != to.hosts.end();
    if (!known || drop(from, t)) return;
    to.lastDelivered = now;
    receive(to, t.remote, t.local, t.bytes);
  }
};

}  // namespace tavrin::rtc::ice::harness
