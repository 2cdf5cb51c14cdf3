// One report block of an SR or RR (RFC 3550 section 6.4.1).
#pragma once

#include <cstdint>

#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::rtcp {

struct ReceptionReport {
  static constexpr size_t kSize = 24;

  uint32_t ssrc = 0;  // the source this block reports on
  uint8_t fractionLost = 0;
  int32_t totalLost = 0;  // signed 24-bit on the wire; duplicates can make it negative
  uint32_t extendedHighestSequenceNumber = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;       // middle 32 bits of the last SR's NTP time
  uint32_t delaySinceLastSenderReport = 0;  // in 1/65536 s

  void AppendTo(rtp::Bytes& out) const;
  // data holds at least kSize bytes.
  static ReceptionReport Parse(const uint8_t* data);

  bool operator==(const ReceptionReport&) const = default;
};

}  // namespace tavrin::rtc::rtcp
