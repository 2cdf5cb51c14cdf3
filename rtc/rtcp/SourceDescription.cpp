#include "rtc/rtcp/SourceDescription.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {
constexpr size_t kMaxChunks = 31;
constexpr size_t kMaxText = 255;
}  // namespace

SourceDescription SourceDescription::CNAME(uint32_t source, std::string cname) {
  return SourceDescription{{SDESChunk{source, {SDESItem{kSDESCNAME, std::move(cname)}}}}};
}

Bytes SourceDescription::Serialize() const {
  const size_t n = std::min(chunks.size(), kMaxChunks);
  Bytes out;
  detail::BeginPacket(out, static_cast<uint8_t>(n), kRTCPSourceDescription);
  for (size_t c = 0; c < n; ++c) {
    const size_t chunkStart = out.size();
    AppendU32(out, chunks[c].source);
    for (const auto& item : chunks[c].items) {
      if (item.type == kSDESEnd) continue;
      const size_t len = std::min(item.text.size(), kMaxText);
      AppendU8(out, item.type);
      AppendU8(out, static_cast<uint8_t>(len));
      out.insert(out.end(), item.text.begin(), item.text.begin() + static_cast<std::ptrdiff_t>(len));
    }
    // The list ends with one or more null octets up to the next 32-bit boundary.
    AppendU8(out, kSDESEnd);
    out.resize(chunkStart + (out.size() - chunkStart + 3) / 4 * 4, 0);
  }
  detail::EndPacket(out, 0);
  return out;
}

Result<SourceDescription> SourceDescription::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPSourceDescription, "source description");
  if (!framed) return framed.error();
  const ByteView body = framed->body;
  SourceDescription sdes;
  size_t i = 0;
  for (size_t c = 0; c < framed->header.count; ++c) {
    if (i + 4 > body.size()) return detail::ParseError("source description", "chunk truncated");
    SDESChunk chunk;
    chunk.source = ReadU32(&body[i]);
    i += 4;
    for (;;) {
      if (i >= body.size()) return detail::ParseError("source description", "item list not terminated");
      const uint8_t type = body[i];
      if (type == kSDESEnd) break;
      if (i + 2 > body.size() || i + 2 + body[i + 1] > body.size()) {
        return detail::ParseError("source description", "item truncated");
      }
      const size_t len = body[i + 1];
      chunk.items.push_back({type, std::string(body.begin() + i + 2, body.begin() + i + 2 + len)});
      i += 2 + len;
    }
    i = (i + 1 + 3) / 4 * 4;  // past the null octet and the padding to 32 bits
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

}  // namespace tavrin::rtc::rtcp
