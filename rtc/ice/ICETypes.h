// The values the ICE agent takes and gives: roles, W3C connection states,
// datagrams to send and events.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Time.h"
#include "rtc/ice/Candidate.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::ice {

enum class Role { Controlling, Controlled };

// RTCIceConnectionState.
enum class ConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
std::string_view ConnectionStateName(ConnectionState state);

// A datagram to send from local (one of our addresses) to remote.
struct Transmit {
  net::SocketAddress local;
  net::SocketAddress remote;
  std::vector<uint8_t> bytes;
};

// A datagram that arrived; bytes are only read during the call.
struct Receive {
  net::SocketAddress local;
  net::SocketAddress remote;
  std::span<const uint8_t> bytes;
  SteadyTime now;
};

// The pair media flows on: send from localAddress to remoteAddress.
struct SelectedPair {
  Candidate local;
  Candidate remote;
  net::SocketAddress localAddress;
  net::SocketAddress remoteAddress;
};

struct LocalCandidateEvent {
  Candidate candidate;
};
// All local candidates are known (end of gathering).
struct GatheringCompleteEvent {};
struct StateChangeEvent {
  ConnectionState state;
};
struct SelectedPairChangedEvent {
  SelectedPair pair;
};
using Event = std::variant<LocalCandidateEvent, GatheringCompleteEvent, StateChangeEvent, SelectedPairChangedEvent>;

// When HandleTimeout must be called next; SteadyTime::max() for never.
struct Timeout {
  SteadyTime at;
};

using Output = std::variant<Transmit, Event, Timeout>;

}  // namespace tavrin::rtc::ice
