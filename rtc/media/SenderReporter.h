// RTCP sender reports (RFC 3550 section 6.4.1) for every local stream: one
// interval (1 s by default) after a stream's first packet, and every interval
// from then on, an SR followed by an SDES CNAME (section 6.1 wants both in
// each compound). The SR
// pairs the wall clock's NTP time with the RTP timestamp of the same instant,
// extrapolated from the last packet sent on the stream's clock; that pairing
// is what lets the viewer put our stream on its own time line.
//
// The wall clock is injected so that tests fix the NTP fields. Missed beats
// are dropped, not made up (a late OnTimeout sends one report).
// Threads: see Processor.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/Ticker.h"
#include "common/Time.h"
#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

class SenderReporter : public Processor {
 public:
  using WallClock = std::function<WallTime()>;
  static constexpr Nanoseconds kDefaultInterval = std::chrono::seconds(1);

  // cname: the peer connection's canonical name, sent with every report. An
  // interval that is not positive means the default.
  SenderReporter(std::string cname, WallClock wallClock, Nanoseconds interval = kDefaultInterval);

  void BindLocalStream(const StreamInfo& stream) override;
  void UnbindLocalStream(uint32_t ssrc) override;
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnTimeout(SteadyTime now) override;
  std::optional<SteadyTime> PollTimeout() const override;

 private:
  struct Stream {
    uint32_t clockRate = 0;
    uint32_t packets = 0;  // wraps, as the SR field does
    uint32_t octets = 0;   // payload octets, RFC 3550 section 6.4.1
    uint32_t lastTimestamp = 0;
    SteadyTime lastSent;
    std::optional<TickSchedule> schedule;  // from the first packet on
  };
  void report(uint32_t ssrc, const Stream& stream, SteadyTime now);

  const std::string cname_;
  const WallClock wallClock_;
  const Nanoseconds interval_;
  std::unordered_map<uint32_t, Stream> streams_;  // by SSRC
};

}  // namespace tavrin::rtc::media
