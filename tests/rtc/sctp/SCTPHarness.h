// Two SCTP transports wired back to back in memory with a 10 ms clock and a
// seeded drop filter: no sockets, no sleeping. usrsctp still reads the wall
// clock for round-trip times, which only shapes its retransmission timers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "rtc/sctp/SCTPTransport.h"

namespace tavrin::rtc::sctp::harness {

using namespace std::chrono_literals;

struct Side {
  std::unique_ptr<SCTPTransport> transport = std::make_unique<SCTPTransport>();
  std::vector<SCTPEvent> events;
  size_t packetsSent = 0;
  size_t largestPacket = 0;

  template <class T>
  std::vector<T> EventsOf() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  size_t Count() const {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
  }
  std::vector<ChannelMessageEvent> Messages() const { return EventsOf<ChannelMessageEvent>(); }
  size_t MessageCount() const { return Count<ChannelMessageEvent>(); }
  bool Connected() const {
    auto states = EventsOf<SCTPStateEvent>();
    return !states.empty() && states.back().connected;
  }
};

inline SCTPTransportConfig Config(dtls::DTLSRole role) {
  SCTPTransportConfig config;
  config.role = role;
  config.remoteMaxMessageSize = config.association.maxMessageSize;
  return config;
}

class Harness {
 public:
  Side a;  // the DTLS client (even stream ids)
  Side b;  // the DTLS server
  SteadyTime now = SteadyTime{} + 1000s;
  // Returns true to drop a packet: (from a?, index of the packet from that side).
  std::function<bool(bool fromA, size_t index)> drop;
  // Rewrites nothing; observes each packet a sends (raw SCTP).
  std::function<void(const Bytes&)> onPacketFromA;

  void Start(SCTPTransportConfig configA = Config(dtls::DTLSRole::Client),
             SCTPTransportConfig configB = Config(dtls::DTLSRole::Server)) {
    ASSERT_TRUE(a.transport->Start(configA, now).IsNil());
    ASSERT_TRUE(b.transport->Start(configB, now).IsNil());
    Flush();
  }

  // Carries packets both ways until both are quiet.
  void Flush() {
    for (bool moved = true; moved;) {
      moved = false;
      moved |= carry(a, b, true);
      moved |= carry(b, a, false);
      collect(a);
      collect(b);
    }
  }
  void Tick() {
    now += 10ms;
    a.transport->HandleTimeout(now);
    b.transport->HandleTimeout(now);
    Flush();
  }
  // Ticks until pred holds; false after maxTicks.
  bool RunUntil(const std::function<bool()>& pred, int maxTicks = 3000) {
    Flush();
    for (int i = 0; i < maxTicks; ++i) {
      if (pred()) return true;
      Tick();
    }
    return pred();
  }
  bool Connect() {
    Start();
    return RunUntil([&] { return a.Connected() && b.Connected(); });
  }

 private:
  bool carry(Side& from, Side& to, bool fromA) {
    bool moved = false;
    while (auto packet = from.transport->PollTransmit()) {
      moved = true;
      const size_t index = from.packetsSent++;
      from.largestPacket = std::max(from.largestPacket, packet->size());
      if (fromA && onPacketFromA) onPacketFromA(*packet);
      if (drop && drop(fromA, index)) continue;
      to.transport->HandlePacket(*packet, now);
    }
    return moved;
  }
  static void collect(Side& side) {
    while (auto e = side.transport->PollEvent()) side.events.push_back(std::move(*e));
  }
};

inline std::function<bool(bool, size_t)> SeededLoss(double rate, uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng, rate](bool, size_t) { return std::uniform_real_distribution<double>(0, 1)(*rng) < rate; };
}

}  // namespace tavrin::rtc::sctp::harness
