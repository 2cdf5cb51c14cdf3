// RTCP picture loss indication, PLI (RFC 4585 section 6.3.1): the receiver
// lost decoder state and asks for a picture it can decode without it.
#pragma once

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

struct PictureLossIndication {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;

  Bytes Serialize() const;
  static Result<PictureLossIndication> Parse(ByteView packet);

  bool operator==(const PictureLossIndication&) const = default;
};

}  // namespace tavrin::rtc::rtcp
