// The Data Channel Establishment Protocol (RFC 8832) as a pure codec, and the
// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831 §8).
// No state: ChannelMux decides what to do with the messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/Result.h"

namespace tavrin::rtc::sctp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// RFC 8831 §8 (with the deprecated partial-message values 52 and 54 left
// out: they are dropped on receipt).
enum class PPID : uint32_t {
  DCEP = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
};

// RFC 8832 §5.1: the high bit selects unordered delivery.
enum class ChannelType : uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};
inline bool IsUnordered(ChannelType type) { return (static_cast<uint8_t>(type) & 0x80) != 0; }

// DATA_CHANNEL_OPEN (RFC 8832 §5.1).
struct DCEPOpen {
  ChannelType channelType = ChannelType::Reliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DCEPOpen&) const = default;
};
// DATA_CHANNEL_ACK (RFC 8832 §5.2).
struct DCEPAck {
  bool operator==(const DCEPAck&) const = default;
};
using DCEPMessage = std::variant<DCEPOpen, DCEPAck>;

// Refuses anything but an OPEN or ACK whose lengths add up exactly.
Result<DCEPMessage> ParseDCEP(ByteView bytes);
// Fails when the label or protocol is longer than 65535 bytes.
Result<Bytes> SerializeDCEPOpen(const DCEPOpen& open);
Bytes SerializeDCEPAck();

}  // namespace tavrin::rtc::sctp
