// A decrypted RTCP compound from the viewer: parsed, every NACK expanded,
// and what parses must serialise to a compound that parses again.
#include <variant>

#include "fuzz/FuzzInput.h"
#include "rtc/rtcp/CompoundPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::rtc::rtcp;
  tavrin::Result<std::vector<RTCPPacket>> packets = ParseCompound(tavrin::fuzz::AsBytes(data, size));
  if (!packets) return 0;
  for (const RTCPPacket& p : *packets) {
    if (const auto* nack = std::get_if<GenericNACK>(&p)) (void)nack->LostSequenceNumbers();
  }
  const auto wire = SerializeCompound(*packets);
  tavrin::fuzz::Require(ParseCompound(wire).ok());
  return 0;
}
