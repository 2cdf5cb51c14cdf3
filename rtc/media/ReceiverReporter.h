// RTCP receiver reports (RFC 3550 section 6.4.2) for the streams the viewer
// sends: every interval (1 s by default) from the first packet received, one
// RR with a report block per stream heard so far (fraction and cumulative
// loss, extended highest sequence number, interarrival jitter, and LSR/DLSR
// echoing the stream's last sender report, from which the viewer computes
// the round-trip time), followed by an SDES CNAME as section 6.1 asks of a
// compound. An RR carries at most 31 blocks: with more streams the ones bound
// first are reported.
//
// Missed beats are dropped, not made up.
// Threads: see Processor.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Ticker.h"
#include "rtc/media/Processor.h"
#include "rtc/media/ReceptionStatistics.h"

namespace tavrin::rtc::media {

class ReceiverReporter : public Processor {
 public:
  static constexpr Nanoseconds kDefaultInterval = std::chrono::seconds(1);
  static constexpr size_t kMaxBlocks = 31;  // the 5-bit count field

  // senderSSRC: the SSRC our RTCP is sent from; cname: the peer
  // connection's canonical name. An interval that is not positive means the
  // default.
  ReceiverReporter(uint32_t senderSSRC, std::string cname, Nanoseconds interval = kDefaultInterval);

  void BindRemoteStream(const StreamInfo& stream, SteadyTime now) override;
  void UnbindRemoteStream(uint32_t ssrc) override;
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;
  void OnTimeout(SteadyTime now) override;
  std::optional<SteadyTime> PollTimeout() const override;

 private:
  struct Stream {
    uint32_t ssrc;
    ReceptionStatistics statistics;
  };
  Stream* find(uint32_t ssrc);

  const uint32_t senderSSRC_;
  const std::string cname_;
  const Nanoseconds interval_;
  std::vector<Stream> streams_;  // in binding order
  std::optional<TickSchedule> schedule_;  // from the first packet on
};

}  // namespace tavrin::rtc::media
