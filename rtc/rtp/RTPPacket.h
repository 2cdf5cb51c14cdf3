// One RTP packet (RFC 3550 section 5.1) with its CSRC list, RFC 8285 header
// extensions and padding, as a value: Serialize() writes the wire form,
// Parse() reads it back. No SRTP here: these are the plaintext bytes that go
// into (or come out of) the SRTP wrapper.
#pragma once

#include <cstdint>
#include <vector>

#include "common/Result.h"
#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::rtp {

// One RFC 8285 header-extension element.
struct RTPHeaderExtension {
  uint8_t id = 0;
  Bytes data;
  bool operator==(const RTPHeaderExtension&) const = default;
};

struct RTPPacket {
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr uint16_t kOneByteProfile = 0xBEDE;  // RFC 8285 section 4.2
  static constexpr uint16_t kTwoByteProfile = 0x1000;  // RFC 8285 section 4.3, appbits 0

  bool marker = false;
  uint8_t payloadType = 0;  // 0..127
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // RFC 8285 elements in wire order. Serialize picks the one-byte form when
  // every element fits it (id 1..14, 1..16 bytes) unless twoByteExtensions
  // asks for the two-byte form; Parse records the form it found. Extension
  // blocks of other profiles are skipped on parsing.
  std::vector<RTPHeaderExtension> extensions;
  bool twoByteExtensions = false;
  Bytes payload;
  // Padding octets after the payload, the trailing count octet included
  // (RFC 3550 section 5.1, P bit); 0 means no padding.
  uint8_t paddingSize = 0;
  // Serialize writes at most 15 CSRCs and skips elements it cannot represent
  // (id 0, which is padding on the wire, or more than 255 bytes of data).

  // The first element with this id, or nullptr.
  const RTPHeaderExtension* FindExtension(uint8_t id) const;
  // Replaces the element with this id or appends one.
  void SetExtension(uint8_t id, Bytes data);

  size_t HeaderSize() const;  // fixed header, CSRCs and extension block
  size_t SerializedSize() const { return HeaderSize() + payload.size() + paddingSize; }
  Bytes Serialize() const;

  // Fails on a truncated or inconsistent packet or a version other than 2.
  static Result<RTPPacket> Parse(ByteView data);

  bool operator==(const RTPPacket&) const = default;

 private:
  bool needsTwoByteForm() const;
  size_t extensionBlockSize() const;  // 0 without extensions, else 4 + padded elements
};

}  // namespace tavrin::rtc::rtp
