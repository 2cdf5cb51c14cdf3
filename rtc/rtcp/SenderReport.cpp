#include "rtc/rtcp/SenderReport.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {
constexpr size_t kSenderInfoSize = 24;  // SSRC + sender info
constexpr size_t kMaxReports = 31;
}  // namespace

Bytes SenderReport::Serialize() const {
  const size_t n = std::min(reports.size(), kMaxReports);
  Bytes out;
  out.reserve(RTCPHeader::kSize + kSenderInfoSize + n * ReceptionReport::kSize);
  detail::BeginPacket(out, static_cast<uint8_t>(n), kRTCPSenderReport);
  AppendU32(out, ssrc);
  AppendU32(out, static_cast<uint32_t>(ntpTime >> 32));
  AppendU32(out, static_cast<uint32_t>(ntpTime));
  AppendU32(out, rtpTime);
  AppendU32(out, packetCount);
  AppendU32(out, octetCount);
  for (size_t i = 0; i < n; ++i) reports[i].AppendTo(out);
  detail::EndPacket(out, 0);
  return out;
}

Result<SenderReport> SenderReport::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPSenderReport, "sender report");
  if (!framed) return framed.error();
  const ByteView body = framed->body;
  const size_t n = framed->header.count;
  if (body.size() < kSenderInfoSize + n * ReceptionReport::kSize) {
    return detail::ParseError("sender report", "truncated");
  }
  SenderReport sr;
  sr.ssrc = ReadU32(&body[0]);
  sr.ntpTime = (uint64_t{ReadU32(&body[4])} << 32) | ReadU32(&body[8]);
  sr.rtpTime = ReadU32(&body[12]);
  sr.packetCount = ReadU32(&body[16]);
  sr.octetCount = ReadU32(&body[20]);
  for (size_t i = 0; i < n; ++i) {
    sr.reports.push_back(ReceptionReport::Parse(&body[kSenderInfoSize + i * ReceptionReport::kSize]));
  }
  return sr;
}

}  // namespace tavrin::rtc::rtcp
