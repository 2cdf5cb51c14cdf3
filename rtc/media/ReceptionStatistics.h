// What a receiver knows about one incoming RTP source, kept the way RFC 3550
// appendix A.3 and A.8 count it, and the report block (section 6.4.1) it
// turns into. The receiver-report stage sends these blocks; the statistics
// stage reads the same counters.
//
// Differences from the appendix, on purpose: sequence numbers are extended
// relative to the previous packet (no probation, no resynchronisation), and
// interarrival jitter is updated only by packets that arrive in order and
// start a new RTP timestamp. The packets of one video frame share a timestamp
// but leave the sender in a burst, so counting each of them would report the
// sender's pacing as network jitter (browsers count the same way).
#pragma once

#include <cstdint>
#include <optional>

#include "common/Time.h"
#include "rtc/rtcp/ReceptionReport.h"
#include "rtc/rtcp/SenderReport.h"
#include "rtc/rtp/RTPPacket.h"
#include "rtc/rtp/SequenceNumber.h"

namespace tavrin::rtc::media {

class ReceptionStatistics {
 public:
  explicit ReceptionStatistics(uint32_t clockRate) : clockRate_(clockRate) {}

  void OnPacket(const rtp::RTPPacket& packet, SteadyTime now);
  // The source's own report: echoed as LSR/DLSR in our next block.
  void OnSenderReport(const rtcp::SenderReport& report, SteadyTime now);

  bool HasPackets() const { return received_ != 0; }
  uint64_t Packets() const { return received_; }        // duplicates included
  uint64_t PayloadBytes() const { return payloadBytes_; }
  uint64_t HeaderBytes() const { return headerBytes_; }  // headers and padding
  // Expected minus received since the first packet (negative with duplicates).
  int64_t CumulativeLost() const;
  int64_t ExtendedHighestSequence() const { return highest_; }
  // In RTP timestamp units, and in time.
  double Jitter() const { return jitter_; }
  Nanoseconds JitterTime() const;

  // The block for the next report, and the start of a new interval for its
  // fraction lost (RFC 3550 appendix A.3). Only meaningful with packets.
  rtcp::ReceptionReport MakeReport(uint32_t ssrc, SteadyTime now);

 private:
  // now on this source's RTP clock, counted from the first packet.
  int64_t arrivalTicks(SteadyTime now) const;

  uint32_t clockRate_;
  rtp::SequenceUnwrapper unwrapper_;
  int64_t base_ = 0;     // extended sequence number of the first packet
  int64_t highest_ = 0;  // highest extended sequence number seen
  uint64_t received_ = 0;
  uint64_t payloadBytes_ = 0;
  uint64_t headerBytes_ = 0;
  int64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;

  SteadyTime firstArrival_;
  std::optional<uint32_t> lastTimestamp_;  // of the last in-order packet
  int64_t lastArrival_ = 0;  // of that packet, in arrivalTicks
  double jitter_ = 0;

  std::optional<uint32_t> lastSRMiddle_;  // middle 32 bits of the last SR's NTP time
  SteadyTime lastSRArrival_;
};

}  // namespace tavrin::rtc::media
