// Answers the viewer's generic NACKs (RFC 4585 section 6.2.1) from a history
// of the last RTP packets of each stream (1024 by default) that negotiated plain "nack"
// feedback. A lost packet is sent again unchanged (same SSRC, same sequence
// number): without RTX negotiated that is what a browser's jitter buffer
// takes, and SRTP lets the same index be protected twice when told to.
// A packet older than the history gets no answer.
//
// What a viewer's NACKs can cost is bounded three ways, whatever it sends:
//   - a packet is not sent again within one round-trip time of its last
//     retransmission (kMinResendInterval while no RTT is known, and never
//     less), so repeated numbers in one NACK, or NACKs repeated faster than
//     an answer can arrive, are answered once. The RTT comes from the report
//     blocks the viewer sends about our streams (RFC 3550 section 6.4.1:
//     arrival - LSR - DLSR, on the wall clock that also stamps our SRs);
//   - a packet sent more than kMaxPacketAge ago is not sent again: a
//     real-time decoder has given up on it;
//   - all retransmissions together draw on a RetransmissionBudget, about the
//     media's own rate once more; a packet the budget cannot pay for now is
//     not sent (a later NACK may ask again).
//
// Memory: up to historySize plaintext packets per bound stream (about
// 1.3 MB for 1024).
// Threads: see Processor.h.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rtc/media/Processor.h"
#include "rtc/media/RetransmissionBudget.h"

namespace tavrin::rtc::media {

class NACKResponder : public Processor {
 public:
  static constexpr size_t kDefaultHistorySize = 1024;
  static constexpr size_t kMaxHistorySize = 32768;  // half the sequence space, so "older" is defined
  static constexpr Nanoseconds kMinResendInterval = std::chrono::milliseconds(20);
  static constexpr Nanoseconds kMaxPacketAge = std::chrono::seconds(1);
  using WallClock = std::function<WallTime()>;

  // historySize is rounded up to a power of two (at most kMaxHistorySize), so
  // that seq % size stays continuous across the 16-bit wrap.
  explicit NACKResponder(size_t historySize = kDefaultHistorySize, WallClock wallClock = LocalNow);

  size_t HistorySize() const { return historySize_; }
  // The latest round-trip time measured from a report block, if any.
  std::optional<Nanoseconds> RoundTripTime() const { return roundTrip_; }

  void BindLocalStream(const StreamInfo& stream) override;
  void UnbindLocalStream(uint32_t ssrc) override;
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;

 private:
  struct History {
    std::vector<rtp::RTPPacket> slots;  // by seq % size
    std::vector<bool> filled;
    std::vector<SteadyTime> sentAt;  // first sending of the slot's packet
    std::vector<std::optional<SteadyTime>> resentAt;  // last retransmission of the slot's packet
    uint16_t newest = 0;  // sequence number of the latest packet stored
    bool empty = true;
  };
  // The slot holding seq, if the packet is still in the history.
  std::optional<size_t> find(const History& history, uint16_t seq) const;
  void measureRoundTrip(const rtcp::ReceptionReport& report);

  const size_t historySize_;
  WallClock wallClock_;
  std::optional<Nanoseconds> roundTrip_;
  RetransmissionBudget budget_;  // one for all streams: they share the path
  std::unordered_map<uint32_t, History> streams_;  // by SSRC
};

}  // namespace tavrin::rtc::media
