#include "rtc/rtcp/Goodbye.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {
constexpr size_t kMaxSources = 31;
constexpr size_t kMaxReason = 255;
}  // namespace

Bytes Goodbye::Serialize() const {
  const size_t n = std::min(sources.size(), kMaxSources);
  Bytes out;
  detail::BeginPacket(out, static_cast<uint8_t>(n), kRTCPGoodbye);
  for (size_t i = 0; i < n; ++i) AppendU32(out, sources[i]);
  if (!reason.empty()) {
    const size_t len = std::min(reason.size(), kMaxReason);
    AppendU8(out, static_cast<uint8_t>(len));
    out.insert(out.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(len));
  }
  detail::EndPacket(out, 0);
  return out;
}

Result<Goodbye> Goodbye::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPGoodbye, "goodbye");
  if (!framed) return framed.error();
  const ByteView body = framed->body;
  const size_t n = framed->header.count;
  if (body.size() < 4 * n) return detail::ParseError("goodbye", "truncated");
  Goodbye bye;
  for (size_t i = 0; i < n; ++i) bye.sources.push_back(ReadU32(&body[4 * i]));
  const size_t at = 4 * n;
  if (at < body.size()) {
    const size_t len = body[at];
    if (at + 1 + len > body.size()) return detail::ParseError("goodbye", "reason truncated");
    bye.reason.assign(body.begin() + at + 1, body.begin() + at + 1 + len);
  }
  return bye;
}

}  // namespace tavrin::rtc::rtcp
