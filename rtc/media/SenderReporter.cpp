#include "rtc/media/SenderReporter.h"

#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {

namespace {

// elapsed x clockRate / 1e9, truncated, without overflowing 64 bits.
uint32_t clockTicks(Nanoseconds elapsed, uint32_t clockRate) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t ns = std::max<int64_t>(elapsed.count(), 0);
  const uint64_t whole = static_cast<uint64_t>(ns / kNanosPerSecond) * clockRate;
  const uint64_t part = static_cast<uint64_t>(ns % kNanosPerSecond) * clockRate / kNanosPerSecond;
  return static_cast<uint32_t>(whole + part);
}

}  // namespace

SenderReporter::SenderReporter(std::string cname, WallClock wallClock, Nanoseconds interval)
    : cname_(std::move(cname)), wallClock_(std::move(wallClock)), interval_(interval > Nanoseconds::zero() ? interval : kDefaultInterval) {}

void SenderReporter::BindLocalStream(const StreamInfo& stream) {
  streams_.try_emplace(stream.ssrc).first->second.clockRate = stream.codec.ClockRate;
}

void SenderReporter::UnbindLocalStream(uint32_t ssrc) { streams_.erase(ssrc); }

void SenderReporter::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  auto it = streams_.find(packet.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (!s.schedule) s.schedule.emplace(now, interval_);
  ++s.packets;
  s.octets += static_cast<uint32_t>(packet.payload.size());
  s.lastTimestamp = packet.timestamp;
  s.lastSent = now;
}

void SenderReporter::OnTimeout(SteadyTime now) {
  for (auto& [ssrc, stream] : streams_) {
    if (stream.schedule && stream.schedule->Consume(now)) report(ssrc, stream, now);
  }
}

std::optional<SteadyTime> SenderReporter::PollTimeout() const {
  std::optional<SteadyTime> earliest;
  for (const auto& [ssrc, stream] : streams_) {
    if (stream.schedule && (!earliest || stream.schedule->Next() < *earliest)) earliest = stream.schedule->Next();
  }
  return earliest;
}

void SenderReporter::report(uint32_t ssrc, const Stream& s, SteadyTime now) {
  rtcp::SenderReport sr;
  sr.ssrc = ssrc;
  sr.ntpTime = rtcp::NTPFromWallTime(wallClock_());
  sr.rtpTime = s.lastTimestamp + clockTicks(now - s.lastSent, s.clockRate);
  sr.packetCount = s.packets;
  sr.octetCount = s.octets;
  const rtcp::RTCPPacket compound[] = {std::move(sr), rtcp::SourceDescription::CNAME(ssrc, cname_)};
  emit(SendRTCP{rtcp::SerializeCompound(compound)});
}

}  // namespace tavrin::rtc::media
