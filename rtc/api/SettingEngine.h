// Engine settings of a stack instance: what the W3C configuration does not
// cover (mDNS handling, ICE liveness timing, test-only switches).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/Error.h"
#include "common/Time.h"

namespace tavrin::rtc {

enum class MulticastDNSMode {
  Disabled,        // ".local" remote candidates ignored; host candidates carry plain addresses
  QueryOnly,       // ".local" remote candidates resolved; host candidates carry plain addresses
  QueryAndGather,  // as QueryOnly, and host candidates hidden behind generated names
};

std::string_view MulticastDNSModeName(MulticastDNSMode mode);  // "disabled", "query-only", ...

inline constexpr Nanoseconds kDefaultICEDisconnectedTimeout = std::chrono::seconds(5);
inline constexpr Nanoseconds kDefaultICEFailedTimeout = std::chrono::seconds(25);
inline constexpr Nanoseconds kDefaultICEKeepAliveInterval = std::chrono::seconds(2);

class SettingEngine {
 public:
  void SetMulticastDNSMode(MulticastDNSMode mode) { mdnsMode_ = mode; }
  // disconnected: silence on the selected pair before "disconnected";
  // failed: further silence, counted on top, before "failed";
  // keepAlive: period of the checks sent on the selected pair.
  // A value that is not positive keeps that timing's default, so that a
  // zero can never turn into a busy keep-alive loop.
  void SetICETimeouts(Nanoseconds disconnected, Nanoseconds failed, Nanoseconds keepAlive);
  // Loopback addresses are never useful to a remote viewer; only tests that
  // run both ends on one host turn this on.
  void SetIncludeLoopbackCandidate(bool include) { includeLoopback_ = include; }
  // Restricts local UDP ports to [min, max]; 0/0 (the default) lets the
  // system pick. Fails when min > max or only one bound is zero.
  Error SetEphemeralUDPPortRange(uint16_t min, uint16_t max);

  MulticastDNSMode MulticastDNS() const { return mdnsMode_; }
  Nanoseconds ICEDisconnectedTimeout() const { return disconnected_; }
  Nanoseconds ICEFailedTimeout() const { return failed_; }
  Nanoseconds ICEKeepAliveInterval() const { return keepAlive_; }
  bool IncludeLoopbackCandidate() const { return includeLoopback_; }
  uint16_t PortMin() const { return portMin_; }
  uint16_t PortMax() const { return portMax_; }

 private:
  MulticastDNSMode mdnsMode_ = MulticastDNSMode::QueryOnly;
  Nanoseconds disconnected_ = kDefaultICEDisconnectedTimeout;
  Nanoseconds failed_ = kDefaultICEFailedTimeout;
  Nanoseconds keepAlive_ = kDefaultICEKeepAliveInterval;
  bool includeLoopback_ = false;
  uint16_t portMin_ = 0;
  uint16_t portMax_ = 0;
};

}  // namespace tavrin::rtc
