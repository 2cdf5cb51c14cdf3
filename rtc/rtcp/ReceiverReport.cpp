#include "rtc/rtcp/ReceiverReport.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {
constexpr size_t kMaxReports = 31;
}  // namespace

Bytes ReceiverReport::Serialize() const {
  const size_t n = std::min(reports.size(), kMaxReports);
  Bytes out;
  out.reserve(RTCPHeader::kSize + 4 + n * ReceptionReport::kSize);
  detail::BeginPacket(out, static_cast<uint8_t>(n), kRTCPReceiverReport);
  AppendU32(out, ssrc);
  for (size_t i = 0; i < n; ++i) reports[i].AppendTo(out);
  detail::EndPacket(out, 0);
  return out;
}

Result<ReceiverReport> ReceiverReport::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPReceiverReport, "receiver report");
  if (!framed) return framed.error();
  const ByteView body = framed->body;
  const size_t n = framed->header.count;
  if (body.size() < 4 + n * ReceptionReport::kSize) return detail::ParseError("receiver report", "truncated");
  ReceiverReport rr;
  rr.ssrc = ReadU32(&body[0]);
  for (size_t i = 0; i < n; ++i) rr.reports.push_back(ReceptionReport::Parse(&body[4 + i * ReceptionReport::kSize]));
  return rr;
}

}  // namespace tavrin::rtc::rtcp
