// NTP timestamps as RTCP carries them (RFC 3550 section 4): 32.32 fixed
// point seconds since 1900-01-01 00:00 UTC.
#pragma once

#include <cstdint>

#include "common/Time.h"

namespace tavrin::rtc::rtcp {

// Seconds from the NTP era to the Unix epoch.
inline constexpr uint64_t kNTPUnixOffset = 2208988800ULL;

// Instants before 1900 or after 2036 wrap the 32-bit seconds field (era 0 only).
inline uint64_t NTPFromWallTime(const WallTime& t) {
  const uint64_t seconds = static_cast<uint64_t>(t.unixSeconds) + kNTPUnixOffset;
  const uint64_t fraction = (static_cast<uint64_t>(t.nanos) << 32) / 1'000'000'000ULL;
  return (seconds << 32) | fraction;
}

// The middle 32 bits a receiver echoes in a report block's LSR field.
inline uint32_t NTPMiddle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace tavrin::rtc::rtcp
