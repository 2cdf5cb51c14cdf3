// Answers the viewer's generic NACKs (RFC 4585 section 6.2.1) from a history
// of the last RTP packets of each stream (1024 by default) that negotiated plain "nack"
// feedback. A lost packet is sent again unchanged (same SSRC, same sequence
// number): without RTX negotiated that is what a browser's jitter buffer
// takes, and SRTP lets the same index be protected twice when told to.
// A packet older than the history gets no answer.
//
// Memory: up to historySize plaintext packets per bound stream (about
// 1.3 MB for 1024).
// Threads: see Processor.h.
#pragma once

#include <unordered_map>
#include <vector>

#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

class NACKResponder : public Processor {
 public:
  static constexpr size_t kDefaultHistorySize = 1024;
  static constexpr size_t kMaxHistorySize = 32768;  // half the sequence space, so "older" is defined

  // historySize is rounded up to a power of two (at most kMaxHistorySize), so
  // that seq % size stays continuous across the 16-bit wrap.
  explicit NACKResponder(size_t historySize = kDefaultHistorySize);

  size_t HistorySize() const { return historySize_; }

  void BindLocalStream(const StreamInfo& stream) override;
  void UnbindLocalStream(uint32_t ssrc) override;
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;

 private:
  struct History {
    std::vector<rtp::RTPPacket> slots;  // by seq % size
    std::vector<bool> filled;
    uint16_t newest = 0;  // sequence number of the latest packet stored
    bool empty = true;
  };
  const rtp::RTPPacket* find(const History& history, uint16_t seq) const;

  const size_t historySize_;
  std::unordered_map<uint32_t, History> streams_;  // by SSRC
};

}  // namespace tavrin::rtc::media
