// Turns the viewer's requests for a decodable picture into events: a PLI
// (RFC 4585 section 6.3.1) or a FIR entry (RFC 5104 section 4.3.1) naming
// one of our streams yields KeyframeRequested. A FIR entry that repeats the
// last sequence number seen for that stream is a retransmission of a request
// already reported (RFC 5104 section 4.3.1.2) and yields nothing.
// Threads: see Processor.h.
#pragma once

#include <optional>
#include <unordered_map>

#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

class KeyframeRequestWatcher : public Processor {
 public:
  void BindLocalStream(const StreamInfo& stream) override;
  void UnbindLocalStream(uint32_t ssrc) override;
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;

 private:
  struct Stream {
    std::optional<uint8_t> lastFIRSequence;
  };
  std::unordered_map<uint32_t, Stream> streams_;  // by SSRC
};

}  // namespace tavrin::rtc::media
