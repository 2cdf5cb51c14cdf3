// Transport-wide congestion-control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): for incoming packets
// that carry the transport-wide sequence number extension, records when
// each arrived, and every interval (100 ms by default) reports the run of
// sequence numbers since the last report, arrivals and losses, so that the
// viewer's sender can estimate the bandwidth towards us.
//
// A report covers at most kMaxStatusesPerFeedback packets, and a packet whose
// delta to the previous one does not fit 16 bits starts a new report; each
// report is its own compound with the next feedback packet count. A run of
// kMaxStatusesPerFeedback losses or more is taken for a jump in the
// numbering, not reported, and the next report starts at the packet after it: every report
// but the first then holds an arrival, so an interval sends at most one
// report more than packets arrived in it, however the viewer numbers them. A packet
// that arrives after the report that counted it lost is not reported again.
// Missed beats are dropped, not made up.
//
// Our own outgoing packets are numbered by the media sender, for the
// viewer's reports to reach the bandwidth estimator; no stage does it.
// Threads: see Processor.h.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>

#include "common/Ticker.h"
#include "rtc/media/Processor.h"
#include "rtc/rtp/SequenceNumber.h"

namespace tavrin::rtc::media {

class TWCCFeedbackGenerator : public Processor {
 public:
  static constexpr Nanoseconds kDefaultInterval = std::chrono::milliseconds(100);
  // Keeps a report under about 1 kB (two delta bytes per packet at most).
  static constexpr size_t kMaxStatusesPerFeedback = 400;

  // senderSSRC: the SSRC our RTCP is sent from. An interval that is not
  // positive means the default.
  explicit TWCCFeedbackGenerator(uint32_t senderSSRC, Nanoseconds interval = kDefaultInterval);

  void BindRemoteStream(const StreamInfo& stream, SteadyTime now) override;
  void UnbindRemoteStream(uint32_t ssrc) override;
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnTimeout(SteadyTime now) override;
  std::optional<SteadyTime> PollTimeout() const override;

 private:
  void report();

  const uint32_t senderSSRC_;
  const Nanoseconds interval_;
  std::unordered_map<uint32_t, uint8_t> extensionIDs_;  // by SSRC
  rtp::SequenceUnwrapper unwrapper_;
  std::map<int64_t, SteadyTime> arrivals_;  // not yet reported, by extended sequence number
  std::optional<int64_t> nextUnreported_;
  uint32_t mediaSSRC_ = 0;  // of the latest packet
  SteadyTime epoch_;        // first arrival: reference times count from here
  uint8_t feedbackCount_ = 0;
  std::optional<TickSchedule> schedule_;  // from the first packet on
};

}  // namespace tavrin::rtc::media
