#include "rtc/rtcp/TransportLayerCC.h"

#include <algorithm>

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {

constexpr size_t kFixedSize = 16;  // two SSRCs, base, count, reference time, fb count

// Packet status symbols (draft section 3.1.1).
enum Symbol : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };
constexpr size_t kMaxRunLength = 0x1FFF;  // 13 bits
constexpr size_t kOneBitSymbols = 14;
constexpr size_t kTwoBitSymbols = 7;

Symbol symbolOf(const TWCCPacketStatus& s) {
  if (!s.received) return kNotReceived;
  return (s.delta >= 0 && s.delta <= 0xFF) ? kSmallDelta : kLargeDelta;
}

// Chunks (section 3.1.3 run length, 3.1.4 status vector) for the symbols.
// A vector may run past the last packet; the receiver stops at the count.
void appendChunks(Bytes& out, const std::vector<Symbol>& symbols) {
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && run < kMaxRunLength && symbols[i + run] == symbols[i]) ++run;
    if (run >= kOneBitSymbols || i + run == symbols.size()) {
      AppendU16(out, static_cast<uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    const size_t end = std::min(i + kOneBitSymbols, symbols.size());
    const bool oneBit = std::none_of(symbols.begin() + i, symbols.begin() + end, [](Symbol s) { return s == kLargeDelta; });
    uint16_t chunk = oneBit ? 0x8000 : 0xC000;
    const size_t count = oneBit ? kOneBitSymbols : kTwoBitSymbols;
    const int width = oneBit ? 1 : 2;
    for (size_t k = 0; k < count; ++k) {
      const uint16_t s = i + k < symbols.size() ? symbols[i + k] : kNotReceived;
      chunk = static_cast<uint16_t>(chunk | s << (14 - width * (k + 1)));
    }
    AppendU16(out, chunk);
    i += count;
  }
}

}  // namespace

TransportLayerCC TransportLayerCC::Build(uint32_t senderSSRC, uint32_t mediaSSRC, uint16_t base,
                                         int32_t referenceTime, uint8_t feedbackPacketCount,
                                         std::span<const TWCCPacketStatus> statuses) {
  TransportLayerCC cc{senderSSRC, mediaSSRC, base, static_cast<uint16_t>(statuses.size()), referenceTime,
                      feedbackPacketCount, {}};
  std::vector<Symbol> symbols;
  symbols.reserve(statuses.size());
  for (const auto& s : statuses) symbols.push_back(symbolOf(s));
  appendChunks(cc.chunksAndDeltas, symbols);
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (symbols[i] == kSmallDelta) AppendU8(cc.chunksAndDeltas, static_cast<uint8_t>(statuses[i].delta));
    if (symbols[i] == kLargeDelta) AppendU16(cc.chunksAndDeltas, static_cast<uint16_t>(statuses[i].delta));
  }
  return cc;
}

Result<std::vector<TWCCPacketStatus>> TransportLayerCC::Statuses() const {
  const auto truncated = [] { return detail::ParseError("transport-wide CC feedback", "truncated"); };
  std::vector<Symbol> symbols;
  symbols.reserve(packetStatusCount);
  size_t pos = 0;
  while (symbols.size() < packetStatusCount) {
    if (pos + 2 > chunksAndDeltas.size()) return truncated();
    const uint16_t chunk = ReadU16(&chunksAndDeltas[pos]);
    pos += 2;
    const size_t left = packetStatusCount - symbols.size();
    if (!(chunk & 0x8000)) {
      const size_t run = std::min<size_t>(chunk & kMaxRunLength, left);
      symbols.insert(symbols.end(), run, static_cast<Symbol>(chunk >> 13 & 3));
      continue;
    }
    const bool twoBit = chunk & 0x4000;
    const int width = twoBit ? 2 : 1;
    const size_t count = std::min(twoBit ? kTwoBitSymbols : kOneBitSymbols, left);
    for (size_t k = 0; k < count; ++k) {
      symbols.push_back(static_cast<Symbol>(chunk >> (14 - width * (k + 1)) & (twoBit ? 3 : 1)));
    }
  }
  std::vector<TWCCPacketStatus> out;
  out.reserve(symbols.size());
  for (Symbol s : symbols) {
    TWCCPacketStatus status;
    if (s == kSmallDelta) {
      if (pos + 1 > chunksAndDeltas.size()) return truncated();
      status = {true, chunksAndDeltas[pos]};
      pos += 1;
    } else if (s == kLargeDelta) {
      if (pos + 2 > chunksAndDeltas.size()) return truncated();
      status = {true, static_cast<int16_t>(ReadU16(&chunksAndDeltas[pos]))};
      pos += 2;
    }
    // Symbol 3 is reserved: read as not received, like a lost packet.
    out.push_back(status);
  }
  return out;
}

Bytes TransportLayerCC::Serialize() const {
  Bytes out;
  out.reserve(RTCPHeader::kSize + kFixedSize + chunksAndDeltas.size() + 3);
  detail::BeginPacket(out, kRTPFBTransportWideCC, kRTCPTransportFeedback);
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  AppendU16(out, baseSequenceNumber);
  AppendU16(out, packetStatusCount);
  AppendU24(out, static_cast<uint32_t>(referenceTime) & 0xFFFFFF);
  AppendU8(out, feedbackPacketCount);
  AppendBytes(out, chunksAndDeltas);
  if (const size_t padding = (4 - out.size() % 4) % 4; padding != 0) {
    out.insert(out.end(), padding - 1, 0);
    out.push_back(static_cast<uint8_t>(padding));
    out[0] |= 0x20;  // P bit
  }
  detail::EndPacket(out, 0);
  return out;
}

Result<TransportLayerCC> TransportLayerCC::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPTransportFeedback, "transport-wide CC feedback");
  if (!framed) return framed.error();
  if (framed->header.count != kRTPFBTransportWideCC) {
    return detail::ParseError("transport-wide CC feedback", "feedback format is not 15");
  }
  const ByteView body = framed->body;
  if (body.size() < kFixedSize) return detail::ParseError("transport-wide CC feedback", "truncated");
  TransportLayerCC cc;
  cc.senderSSRC = ReadU32(&body[0]);
  cc.mediaSSRC = ReadU32(&body[4]);
  cc.baseSequenceNumber = ReadU16(&body[8]);
  cc.packetStatusCount = ReadU16(&body[10]);
  const uint32_t ref = ReadU24(&body[12]);
  cc.referenceTime = (ref & 0x800000) ? static_cast<int32_t>(ref) - 0x1000000 : static_cast<int32_t>(ref);
  cc.feedbackPacketCount = body[15];
  cc.chunksAndDeltas.assign(body.begin() + kFixedSize, body.end());
  return cc;
}

}  // namespace tavrin::rtc::rtcp
