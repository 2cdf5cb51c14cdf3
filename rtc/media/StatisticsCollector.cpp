#include "rtc/media/StatisticsCollector.h"

#include <algorithm>

#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

template <typename T>
T* findBySSRC(std::vector<T>& streams, uint32_t ssrc) {
  auto it = std::find_if(streams.begin(), streams.end(), [ssrc](const T& s) { return s.stats.ssrc == ssrc; });
  return it == streams.end() ? nullptr : &*it;
}

}  // namespace

void StatisticsCollector::BindLocalStream(const StreamInfo& stream) {
  if (outbound(stream.ssrc)) return;
  Outbound o;
  o.stats.ssrc = stream.ssrc;
  o.stats.mimeType = stream.codec.MimeType;
  o.clockRate = stream.codec.ClockRate;
  outbound_.push_back(std::move(o));
}

void StatisticsCollector::UnbindLocalStream(uint32_t ssrc) {
  std::erase_if(outbound_, [ssrc](const Outbound& o) { return o.stats.ssrc == ssrc; });
}

void StatisticsCollector::BindRemoteStream(const StreamInfo& stream, SteadyTime /*now*/) {
  if (inbound(stream.ssrc)) return;
  InboundStreamStats stats;
  stats.ssrc = stream.ssrc;
  stats.mimeType = stream.codec.MimeType;
  inbound_.push_back({std::move(stats), ReceptionStatistics(stream.codec.ClockRate)});
}

void StatisticsCollector::UnbindRemoteStream(uint32_t ssrc) {
  std::erase_if(inbound_, [ssrc](const Inbound& i) { return i.stats.ssrc == ssrc; });
}

void StatisticsCollector::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime /*now*/) {
  Outbound* o = outbound(packet.ssrc);
  if (!o) return;
  ++o->stats.packets;
  o->stats.payloadBytes += packet.payload.size();
  o->stats.headerBytes += packet.HeaderSize() + packet.paddingSize;
}

void StatisticsCollector::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  if (Inbound* i = inbound(packet.ssrc)) i->reception.OnPacket(packet, now);
}

void StatisticsCollector::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (const auto& packet : packets) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      if (Inbound* i = inbound(sr->ssrc)) i->reception.OnSenderReport(*sr, now);
      for (const auto& block : sr->reports) onReportBlock(block, now);
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : rr->reports) onReportBlock(block, now);
    } else if (const auto* nack = std::get_if<rtcp::GenericNACK>(&packet)) {
      if (Outbound* o = outbound(nack->mediaSSRC)) {
        ++o->stats.nacksReceived;
        o->stats.nackedPackets += nack->LostSequenceNumbers().size();
      }
    } else if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
      if (Outbound* o = outbound(pli->mediaSSRC)) ++o->stats.plisReceived;
    } else if (const auto* fir = std::get_if<rtcp::FullIntraRequest>(&packet)) {
      for (const auto& entry : fir->entries) {
        if (Outbound* o = outbound(entry.ssrc)) ++o->stats.firsReceived;
      }
    }
  }
}

void StatisticsCollector::OnOutgoingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (const auto& packet : packets) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      if (Outbound* o = outbound(sr->ssrc)) {
        o->sentReports.emplace_back(rtcp::NTPMiddle32(sr->ntpTime), now);
        if (o->sentReports.size() > kRememberedReports) o->sentReports.pop_front();
      }
    } else if (const auto* nack = std::get_if<rtcp::GenericNACK>(&packet)) {
      if (Inbound* i = inbound(nack->mediaSSRC)) ++i->stats.nacksSent;
    } else if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
      if (Inbound* i = inbound(pli->mediaSSRC)) ++i->stats.plisSent;
    } else if (const auto* fir = std::get_if<rtcp::FullIntraRequest>(&packet)) {
      for (const auto& entry : fir->entries) {
        if (Inbound* i = inbound(entry.ssrc)) ++i->stats.firsSent;
      }
    }
  }
}

void StatisticsCollector::onReportBlock(const rtcp::ReceptionReport& block, SteadyTime now) {
  Outbound* o = outbound(block.ssrc);
  if (!o) return;
  OutboundStreamStats::Remote remote;
  remote.fractionLost = block.fractionLost;
  remote.packetsLost = block.totalLost;
  if (o->clockRate != 0) remote.jitter = Nanoseconds(int64_t{block.jitter} * kNanosPerSecond / o->clockRate);
  if (block.lastSenderReport != 0) {
    for (const auto& [middle, sentAt] : o->sentReports) {
      if (middle != block.lastSenderReport) continue;
      const Nanoseconds held(static_cast<int64_t>(block.delaySinceLastSenderReport) * kNanosPerSecond >> 16);
      remote.roundTripTime = std::max(now - sentAt - held, Nanoseconds::zero());
    }
  }
  // A block that echoes nothing we know leaves the last measurement standing.
  if (!remote.roundTripTime && o->stats.remote) remote.roundTripTime = o->stats.remote->roundTripTime;
  o->stats.remote = remote;
}

StreamStatistics StatisticsCollector::Snapshot() const {
  StreamStatistics out;
  for (const Outbound& o : outbound_) out.outbound.push_back(o.stats);
  for (const Inbound& i : inbound_) {
    InboundStreamStats s = i.stats;
    s.packets = i.reception.Packets();
    s.payloadBytes = i.reception.PayloadBytes();
    s.headerBytes = i.reception.HeaderBytes();
    s.packetsLost = i.reception.CumulativeLost();
    s.jitter = i.reception.JitterTime();
    out.inbound.push_back(std::move(s));
  }
  return out;
}

StatisticsCollector::Outbound* StatisticsCollector::outbound(uint32_t ssrc) { return findBySSRC(outbound_, ssrc); }
StatisticsCollector::Inbound* StatisticsCollector::inbound(uint32_t ssrc) { return findBySSRC(inbound_, ssrc); }

}  // namespace tavrin::rtc::media
