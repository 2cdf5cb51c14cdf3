// RTCP source description, SDES (RFC 3550 section 6.5). We send only CNAME;
// every item type is parsed and kept.
#pragma once

#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

enum SDESItemType : uint8_t {
  kSDESEnd = 0,
  kSDESCNAME = 1,
  kSDESName = 2,
  kSDESEmail = 3,
  kSDESPhone = 4,
  kSDESLocation = 5,
  kSDESTool = 6,
  kSDESNote = 7,
  kSDESPrivate = 8,
};

struct SDESItem {
  uint8_t type = kSDESCNAME;  // never kSDESEnd
  std::string text;           // at most 255 bytes are written
  bool operator==(const SDESItem&) const = default;
};

struct SDESChunk {
  uint32_t source = 0;
  std::vector<SDESItem> items;
  bool operator==(const SDESChunk&) const = default;
};

struct SourceDescription {
  std::vector<SDESChunk> chunks;  // at most 31 are written

  // The usual one-chunk packet naming a source's canonical name.
  static SourceDescription CNAME(uint32_t source, std::string cname);

  Bytes Serialize() const;
  static Result<SourceDescription> Parse(ByteView packet);

  bool operator==(const SourceDescription&) const = default;
};

}  // namespace tavrin::rtc::rtcp
