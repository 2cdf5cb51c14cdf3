// Asks the viewer to send lost packets again: for every incoming stream that
// negotiated plain "nack" feedback it records which of the last 512 sequence
// numbers arrived, and every 100 ms sends one generic NACK (RFC 4585 section
// 6.2.1) per stream naming those still missing.
//
// A missing packet is asked for on every tick until it arrives, until it was
// asked for maxAttempts times, until maxAge has passed since the gap was
// seen, or until it falls out of the record; after that a retransmission
// would come too late for a real-time decoder and only cost bandwidth. A
// packet far behind the newest one (older than the record) is neither
// recorded nor asked for.
//
// Missing numbers are kept as runs, one entry per gap however long, so a
// packet costs the same whether it follows its predecessor or jumps far
// ahead of it (the viewer chooses its sequence numbers): a gap is recorded
// in one step, and only its part inside the record is kept, so the missing
// set never holds more than the record's numbers.
//
// The tick is one schedule for all streams, on a grid from the first bind:
// a gap is asked for at the next grid point, 0 to 100 ms after it was seen.
// Missed ticks are dropped, not made up.
// Threads: see Processor.h.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>

#include "common/Ticker.h"
#include "rtc/media/Processor.h"
#include "rtc/rtp/SequenceNumber.h"

namespace tavrin::rtc::media {

class NACKGenerator : public Processor {
 public:
  static constexpr size_t kDefaultRecordSize = 512;
  static constexpr Nanoseconds kDefaultInterval = std::chrono::milliseconds(100);

  struct RetryLimits {
    int maxAttempts = 10;
    Nanoseconds maxAge = std::chrono::seconds(1);
  };

  // senderSSRC: the SSRC our RTCP is sent from. A record size of 0 or an
  // interval that is not positive means the default.
  NACKGenerator(uint32_t senderSSRC, size_t recordSize, Nanoseconds interval, RetryLimits limits);
  explicit NACKGenerator(uint32_t senderSSRC)
      : NACKGenerator(senderSSRC, kDefaultRecordSize, kDefaultInterval, RetryLimits{}) {}

  void BindRemoteStream(const StreamInfo& stream, SteadyTime now) override;
  void UnbindRemoteStream(uint32_t ssrc) override;
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnTimeout(SteadyTime now) override;
  std::optional<SteadyTime> PollTimeout() const override;

 private:
  // The numbers [first, end) of one gap, seen and asked for together.
  struct Gap {
    int64_t end;
    SteadyTime seenAt;
    int attempts = 0;
  };
  using Gaps = std::map<int64_t, Gap>;  // by first extended sequence number
  struct Stream {
    rtp::SequenceUnwrapper unwrapper;
    std::optional<int64_t> highest;  // extended sequence number
    Gaps missing;
  };
  static void arrived(Gaps& missing, int64_t seq);
  static void forgetBefore(Gaps& missing, int64_t oldest);
  bool anyMissing() const;

  const uint32_t senderSSRC_;
  const int64_t recordSize_;
  const Nanoseconds interval_;
  const RetryLimits limits_;
  std::unordered_map<uint32_t, Stream> streams_;  // by SSRC
  std::optional<TickSchedule> schedule_;
};

}  // namespace tavrin::rtc::media
