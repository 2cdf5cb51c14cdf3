#include "rtc/rtcp/ReceptionReport.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

void ReceptionReport::AppendTo(Bytes& out) const {
  AppendU32(out, ssrc);
  AppendU8(out, fractionLost);
  const int32_t clamped = std::clamp(totalLost, -0x800000, 0x7FFFFF);
  AppendU24(out, static_cast<uint32_t>(clamped) & 0xFFFFFF);
  AppendU32(out, extendedHighestSequenceNumber);
  AppendU32(out, jitter);
  AppendU32(out, lastSenderReport);
  AppendU32(out, delaySinceLastSenderReport);
}

ReceptionReport ReceptionReport::Parse(const uint8_t* p) {
  ReceptionReport r;
  r.ssrc = ReadU32(p);
  r.fractionLost = p[4];
  const uint32_t lost = ReadU24(p + 5);
  r.totalLost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  r.extendedHighestSequenceNumber = ReadU32(p + 8);
  r.jitter = ReadU32(p + 12);
  r.lastSenderReport = ReadU32(p + 16);
  r.delaySinceLastSenderReport = ReadU32(p + 20);
  return r;
}

}  // namespace tavrin::rtc::rtcp
