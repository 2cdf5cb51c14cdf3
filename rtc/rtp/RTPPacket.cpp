#include "rtc/rtp/RTPPacket.h"

#include <algorithm>

#include "common/Str.h"

namespace tavrin::rtc::rtp {

namespace {

constexpr size_t kMaxCSRCs = 15;

bool representable(const RTPHeaderExtension& e) { return e.id != 0 && e.data.size() <= 255; }

Error parseError(std::string_view what) { return Error::New(Cat("invalid RTP packet: ", what)); }

// RFC 8285 section 4.2: ID 0 is a padding byte, ID 15 ends the block.
Error parseOneByteElements(ByteView block, std::vector<RTPHeaderExtension>& out) {
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t b = block[i];
    if (b == 0) {
      ++i;
      continue;
    }
    const uint8_t id = b >> 4;
    if (id == 15) break;
    const size_t len = size_t{b & 0x0Fu} + 1;
    if (i + 1 + len > block.size()) return parseError("one-byte extension element overruns its block");
    out.push_back({id, Bytes(block.begin() + i + 1, block.begin() + i + 1 + len)});
    i += 1 + len;
  }
  return {};
}

// RFC 8285 section 4.3: ID 0 is a padding byte; lengths may be zero.
Error parseTwoByteElements(ByteView block, std::vector<RTPHeaderExtension>& out) {
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t id = block[i];
    if (id == 0) {
      ++i;
      continue;
    }
    if (i + 2 > block.size()) return parseError("two-byte extension element header truncated");
    const size_t len = block[i + 1];
    if (i + 2 + len > block.size()) return parseError("two-byte extension element overruns its block");
    out.push_back({id, Bytes(block.begin() + i + 2, block.begin() + i + 2 + len)});
    i += 2 + len;
  }
  return {};
}

}  // namespace

const RTPHeaderExtension* RTPPacket::FindExtension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void RTPPacket::SetExtension(uint8_t id, Bytes data) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data = std::move(data);
      return;
    }
  }
  extensions.push_back({id, std::move(data)});
}

bool RTPPacket::needsTwoByteForm() const {
  if (twoByteExtensions) return true;
  return std::any_of(extensions.begin(), extensions.end(), [](const RTPHeaderExtension& e) {
    return representable(e) && (e.id > 14 || e.data.empty() || e.data.size() > 16);
  });
}

size_t RTPPacket::extensionBlockSize() const {
  const size_t perElement = needsTwoByteForm() ? 2 : 1;
  size_t elements = 0;
  bool any = false;
  for (const auto& e : extensions) {
    if (!representable(e)) continue;
    elements += perElement + e.data.size();
    any = true;
  }
  if (!any) return 0;
  return 4 + (elements + 3) / 4 * 4;
}

size_t RTPPacket::HeaderSize() const {
  return kFixedHeaderSize + 4 * std::min(csrcs.size(), kMaxCSRCs) + extensionBlockSize();
}

Bytes RTPPacket::Serialize() const {
  const size_t csrcCount = std::min(csrcs.size(), kMaxCSRCs);
  const size_t extSize = extensionBlockSize();
  Bytes out;
  out.reserve(SerializedSize());
  AppendU8(out, static_cast<uint8_t>(0x80 | (paddingSize > 0 ? 0x20 : 0) | (extSize > 0 ? 0x10 : 0) |
                                     csrcCount));
  AppendU8(out, static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
  AppendU16(out, sequenceNumber);
  AppendU32(out, timestamp);
  AppendU32(out, ssrc);
  for (size_t i = 0; i < csrcCount; ++i) AppendU32(out, csrcs[i]);
  if (extSize > 0) {
    const bool twoByte = needsTwoByteForm();
    AppendU16(out, twoByte ? kTwoByteProfile : kOneByteProfile);
    AppendU16(out, static_cast<uint16_t>((extSize - 4) / 4));
    const size_t blockEnd = out.size() + extSize - 4;
    for (const auto& e : extensions) {
      if (!representable(e)) continue;
      if (twoByte) {
        AppendU8(out, e.id);
        AppendU8(out, static_cast<uint8_t>(e.data.size()));
      } else {
        AppendU8(out, static_cast<uint8_t>((e.id << 4) | (e.data.size() - 1)));
      }
      AppendBytes(out, e.data);
    }
    out.resize(blockEnd, 0);  // padding bytes up to the 32-bit boundary
  }
  AppendBytes(out, payload);
  if (paddingSize > 0) {
    out.resize(out.size() + paddingSize - 1, 0);
    AppendU8(out, paddingSize);
  }
  return out;
}

Result<RTPPacket> RTPPacket::Parse(ByteView data) {
  if (data.size() < kFixedHeaderSize) return parseError("shorter than the fixed header");
  if ((data[0] >> 6) != 2) return parseError(Cat("version ", data[0] >> 6));
  const bool hasPadding = (data[0] & 0x20) != 0;
  const bool hasExtension = (data[0] & 0x10) != 0;
  const size_t csrcCount = data[0] & 0x0F;

  RTPPacket p;
  p.marker = (data[1] & 0x80) != 0;
  p.payloadType = data[1] & 0x7F;
  p.sequenceNumber = ReadU16(&data[2]);
  p.timestamp = ReadU32(&data[4]);
  p.ssrc = ReadU32(&data[8]);

  size_t offset = kFixedHeaderSize;
  if (data.size() < offset + 4 * csrcCount) return parseError("CSRC list truncated");
  for (size_t i = 0; i < csrcCount; ++i, offset += 4) p.csrcs.push_back(ReadU32(&data[offset]));

  if (hasExtension) {
    if (data.size() < offset + 4) return parseError("extension header truncated");
    const uint16_t profile = ReadU16(&data[offset]);
    const size_t blockSize = size_t{ReadU16(&data[offset + 2])} * 4;
    offset += 4;
    if (data.size() < offset + blockSize) return parseError("extension block truncated");
    const ByteView block = data.subspan(offset, blockSize);
    Error err;
    if (profile == kOneByteProfile) {
      err = parseOneByteElements(block, p.extensions);
    } else if ((profile & 0xFFF0) == kTwoByteProfile) {
      p.twoByteExtensions = true;
      err = parseTwoByteElements(block, p.extensions);
    }
    if (err) return err;
    offset += blockSize;
  }

  size_t end = data.size();
  if (hasPadding) {
    const size_t padding = data.back();
    if (padding == 0 || padding > end - offset) return parseError("bad padding length");
    p.paddingSize = static_cast<uint8_t>(padding);
    end -= padding;
  }
  p.payload.assign(data.begin() + offset, data.begin() + end);
  return p;
}

}  // namespace tavrin::rtc::rtp
