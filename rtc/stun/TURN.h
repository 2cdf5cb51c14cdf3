// The TURN pieces that are not plain STUN attributes (RFC 8656): the
// long-term credential key, ChannelData framing and the few attribute
// values with a layout of their own. Plain functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::stun::turn {

// RFC 8489 §9.2.2: MD5(username ":" realm ":" password). The password is
// taken as given (OpaqueString leaves ASCII unchanged).
Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// RFC 8656 §12: channel numbers 0x4000 through 0x4FFF.
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x4FFF;
inline constexpr size_t kChannelDataHeader = 4;

struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;  // points into the datagram
};

// RFC 7983: a first byte of 64..79 is a channel message, never STUN, DTLS,
// RTP or RTCP.
inline bool IsChannelData(std::span<const uint8_t> d) { return !d.empty() && d[0] >= 0x40 && d[0] <= 0x4F; }
// Over UDP no padding is added (RFC 8656 §12.5), but a padded one is read.
Bytes EncodeChannelData(uint16_t channel, std::span<const uint8_t> data);
std::optional<ChannelData> ParseChannelData(std::span<const uint8_t> datagram);

// REQUESTED-TRANSPORT (RFC 8656 §18.7): the protocol number, then three
// reserved bytes. 17 is UDP.
Bytes RequestedTransportUDP();
// CHANNEL-NUMBER (§18.1): the number, then two reserved bytes.
Bytes ChannelNumberValue(uint16_t channel);
std::optional<uint16_t> ChannelNumber(const Message& message);
// The DATA attribute's bytes, when present.
std::optional<std::span<const uint8_t>> Data(const Message& message);

}  // namespace tavrin::rtc::stun::turn
