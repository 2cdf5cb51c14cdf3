// Big-endian field access shared by the RTP-layer codecs (RTP, RTCP).
// Callers check lengths before reading; these helpers do no bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::rtc::rtp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadU24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
}
inline uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void AppendU8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void AppendU16(Bytes& out, uint16_t v) {
  out.resize(out.size() + 2);
  WriteU16(out.data() + out.size() - 2, v);
}
inline void AppendU24(Bytes& out, uint32_t v) {
  out.resize(out.size() + 3);
  WriteU24(out.data() + out.size() - 3, v);
}
inline void AppendU32(Bytes& out, uint32_t v) {
  out.resize(out.size() + 4);
  WriteU32(out.data() + out.size() - 4, v);
}
inline void AppendBytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace tavrin::rtc::rtp
