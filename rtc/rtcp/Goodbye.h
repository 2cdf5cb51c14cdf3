// RTCP goodbye, BYE (RFC 3550 section 6.6).
#pragma once

#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

struct Goodbye {
  std::vector<uint32_t> sources;  // at most 31 are written
  std::string reason;             // optional; at most 255 bytes are written

  Bytes Serialize() const;
  static Result<Goodbye> Parse(ByteView packet);

  bool operator==(const Goodbye&) const = default;
};

}  // namespace tavrin::rtc::rtcp
