// Counts what passes through the chain, for a peer connection's stats call.
// It sends nothing.
//
// Outbound (streams we send): packets and payload bytes as they leave, the
// viewer's NACKs, PLIs and FIRs naming them, and what the viewer's report
// blocks say about them: loss, jitter and the round-trip time. The RTT is
// measured without a wall clock (RFC 3550 section 6.4.1): the chain shows us
// each sender report we send, we keep the steady time of its NTP stamp, and
// a block echoing that stamp as LSR gives RTT = arrival - sent - DLSR.
// Inbound (streams the viewer sends): packets, bytes, loss and jitter as RFC
// 3550 counts them (ReceptionStatistics), and the NACKs, PLIs and FIRs our
// own stages send for them.
// Threads: see Processor.h; Snapshot() belongs to the same thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rtc/media/Processor.h"
#include "rtc/media/ReceptionStatistics.h"

namespace tavrin::rtc::media {

struct InboundStreamStats {
  uint32_t ssrc = 0;
  std::string mimeType;
  uint64_t packets = 0;
  uint64_t payloadBytes = 0;
  uint64_t headerBytes = 0;  // RTP headers and padding
  int64_t packetsLost = 0;   // expected minus received; negative with duplicates
  Nanoseconds jitter{0};
  uint64_t nacksSent = 0;  // NACK packets, however many sequence numbers each names
  uint64_t plisSent = 0;
  uint64_t firsSent = 0;
  bool operator==(const InboundStreamStats&) const = default;
};

struct OutboundStreamStats {
  uint32_t ssrc = 0;
  std::string mimeType;
  uint64_t packets = 0;  // retransmissions not included
  uint64_t payloadBytes = 0;
  uint64_t headerBytes = 0;
  uint64_t nacksReceived = 0;
  uint64_t nackedPackets = 0;  // sequence numbers those NACKs named
  uint64_t plisReceived = 0;
  uint64_t firsReceived = 0;
  // From the viewer's latest report block on this stream; unset until one
  // arrives.
  struct Remote {
    uint8_t fractionLost = 0;  // of 256
    int32_t packetsLost = 0;
    Nanoseconds jitter{0};
    std::optional<Nanoseconds> roundTripTime;  // unset when the block echoes no SR of ours
    bool operator==(const Remote&) const = default;
  };
  std::optional<Remote> remote;
  bool operator==(const OutboundStreamStats&) const = default;
};

struct StreamStatistics {
  std::vector<InboundStreamStats> inbound;    // in binding order
  std::vector<OutboundStreamStats> outbound;  // in binding order
};

class StatisticsCollector : public Processor {
 public:
  // Sender reports remembered per stream for matching LSR echoes: a block
  // echoes one of the last few, never an old one.
  static constexpr size_t kRememberedReports = 8;

  void BindLocalStream(const StreamInfo& stream) override;
  void UnbindLocalStream(uint32_t ssrc) override;
  void BindRemoteStream(const StreamInfo& stream, SteadyTime now) override;
  void UnbindRemoteStream(uint32_t ssrc) override;
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) override;
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;
  void OnOutgoingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) override;

  StreamStatistics Snapshot() const;

 private:
  struct Outbound {
    OutboundStreamStats stats;
    uint32_t clockRate = 0;
    std::deque<std::pair<uint32_t, SteadyTime>> sentReports;  // NTP middle 32 bits, when sent
  };
  struct Inbound {
    InboundStreamStats stats;
    ReceptionStatistics reception;
  };
  Outbound* outbound(uint32_t ssrc);
  Inbound* inbound(uint32_t ssrc);
  void onReportBlock(const rtcp::ReceptionReport& block, SteadyTime now);

  std::vector<Outbound> outbound_;
  std::vector<Inbound> inbound_;
};

}  // namespace tavrin::rtc::media
