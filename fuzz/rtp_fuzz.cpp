// An RTP packet as received: parsed, and what parses must serialise back
// to a packet that parses the same.
#include "fuzz/FuzzInput.h"
#include "rtc/rtp/RTPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::rtc::rtp::RTPPacket;
  tavrin::Result<RTPPacket> p = RTPPacket::Parse(tavrin::fuzz::AsBytes(data, size));
  if (!p) return 0;
  for (uint8_t id = 1; id < 16; ++id) (void)p->FindExtension(id);
  const auto wire = p->Serialize();
  tavrin::Result<RTPPacket> again = RTPPacket::Parse(wire);
  tavrin::fuzz::Require(again.ok() && again->payload == p->payload && again->sequenceNumber == p->sequenceNumber);
  return 0;
}
