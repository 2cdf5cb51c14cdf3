#include "rtc/sctp/detail/PacketCheck.h"

#include <cstddef>

namespace tavrin::rtc::sctp::detail {

namespace {

// RFC 9260 §3: a 12-byte common header, then chunks of type, flags, length
// and value, each padded to 4 bytes; INIT's fixed part (§3.3.2) is 16 bytes
// after the chunk header, its parameters follow in the same TLV layout.
constexpr size_t kCommonHeaderSize = 12;
constexpr size_t kTLVHeaderSize = 4;
constexpr size_t kInitFixedSize = 16;
constexpr uint8_t kChunkInit = 1;

size_t Length16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

bool ParametersWellFormed(std::span<const uint8_t> parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    if (parameters.size() - at < kTLVHeaderSize) return false;
    const size_t length = Length16(&parameters[at + 2]);
    if (length < kTLVHeaderSize || length > parameters.size() - at) return false;
    at += Padded(length);
  }
  return true;
}

}  // namespace

bool InitParametersWellFormed(std::span<const uint8_t> packet) {
  size_t at = kCommonHeaderSize;
  while (at + kTLVHeaderSize <= packet.size()) {
    const size_t length = Length16(&packet[at + 2]);
    // A broken chunk length ends the walk: usrsctp drops such packets itself.
    if (length < kTLVHeaderSize || length > packet.size() - at) return true;
    if (packet[at] == kChunkInit && length > kTLVHeaderSize + kInitFixedSize &&
        !ParametersWellFormed(packet.subspan(at + kTLVHeaderSize + kInitFixedSize,
                                             length - kTLVHeaderSize - kInitFixedSize))) {
      return false;
    }
    at += Padded(length);
  }
  return true;
}

}  // namespace tavrin::rtc::sctp::detail
