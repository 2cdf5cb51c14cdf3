// Asks the viewer's video streams for pictures they can decode on their own:
// an RTCP PLI (RFC 4585 section 6.3.1) for a stream as soon as it is bound,
// so that a receiver joining mid-stream does not wait for the sender's next
// key frame, then one PLI per stream on every tick (3 s by default). Only
// streams whose codec negotiated "nack pli" are asked; the viewer announced
// nothing else it would answer.
//
// The tick is one schedule for all streams, started when the first of them
// is bound.
// Missed ticks are dropped, not made up.
// Threads: see Processor.h.
#pragma once

#include <optional>
#include <vector>

#include "common/Ticker.h"
#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

class PeriodicPLIGenerator : public Processor {
 public:
  static constexpr Nanoseconds kDefaultInterval = std::chrono::seconds(3);

  // senderSSRC: the SSRC our RTCP is sent from. An interval that is not
  // positive means the default.
  explicit PeriodicPLIGenerator(uint32_t senderSSRC, Nanoseconds interval = kDefaultInterval);

  void BindRemoteStream(const StreamInfo& stream, SteadyTime now) override;
  void UnbindRemoteStream(uint32_t ssrc) override;
  void OnTimeout(SteadyTime now) override;
  std::optional<SteadyTime> PollTimeout() const override;

 private:
  void sendPLIs(const std::vector<uint32_t>& ssrcs);

  const uint32_t senderSSRC_;
  const Nanoseconds interval_;
  std::vector<uint32_t> streams_;  // in binding order
  std::optional<TickSchedule> schedule_;
};

}  // namespace tavrin::rtc::media
