#include "rtc/rtp/H264Packetizer.h"

#include <algorithm>

#include "rtc/rtp/AnnexB.h"

namespace tavrin::rtc::rtp {

namespace {

constexpr uint8_t kForbiddenBit = 0x80;
constexpr uint8_t kNRIMask = 0x60;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kFUStart = 0x80;
constexpr uint8_t kFUEnd = 0x40;

uint8_t nalType(ByteView nal) { return nal[0] & kTypeMask; }
bool isParameterSet(ByteView nal) {
  return nalType(nal) == kH264NALSPS || nalType(nal) == kH264NALPPS;
}

}  // namespace

H264Packetizer::H264Packetizer(size_t maxPayloadSize)
    : maxPayloadSize_(std::clamp(maxPayloadSize, kMinMaxPayloadSize, kMaxMaxPayloadSize)) {}

std::vector<Bytes> H264Packetizer::Packetize(ByteView accessUnit) const {
  std::vector<Bytes> out;
  std::vector<ByteView> parameterSets;
  for (ByteView nal : SplitAnnexB(accessUnit)) {
    const uint8_t type = nalType(nal);
    if (type == kH264NALAccessUnitDelimiter || type == kH264NALFillerData) continue;
    if (isParameterSet(nal)) {
      parameterSets.push_back(nal);
      continue;
    }
    emitParameterSets(parameterSets, out);
    parameterSets.clear();
    emitNAL(nal, out);
  }
  emitParameterSets(parameterSets, out);
  return out;
}

void H264Packetizer::emitNAL(ByteView nal, std::vector<Bytes>& out) const {
  if (nal.size() <= maxPayloadSize_) {
    out.emplace_back(nal.begin(), nal.end());  // single NAL unit packet, section 5.6
  } else {
    emitFragments(nal, out);
  }
}

// RFC 6184 section 5.8: the FU indicator keeps F and NRI of the NAL unit, the
// FU header its type; the NAL header byte itself is not sent.
void H264Packetizer::emitFragments(ByteView nal, std::vector<Bytes>& out) const {
  const uint8_t indicator = static_cast<uint8_t>((nal[0] & (kForbiddenBit | kNRIMask)) | kH264NALFUA);
  const uint8_t type = nalType(nal);
  const size_t chunk = maxPayloadSize_ - 2;
  for (size_t offset = 1; offset < nal.size(); offset += chunk) {
    const size_t len = std::min(chunk, nal.size() - offset);
    uint8_t header = type;
    if (offset == 1) header |= kFUStart;
    if (offset + len == nal.size()) header |= kFUEnd;
    Bytes payload;
    payload.reserve(2 + len);
    AppendU8(payload, indicator);
    AppendU8(payload, header);
    AppendBytes(payload, nal.subspan(offset, len));
    out.push_back(std::move(payload));
  }
}

// RFC 6184 section 5.7.1: a STAP-A carries each unit behind a 16-bit size;
// its own header takes the OR of the F bits and the highest NRI (section 5.7).
// Sets are packed in order while they fit; a group of one goes out alone.
void H264Packetizer::emitParameterSets(const std::vector<ByteView>& sets, std::vector<Bytes>& out) const {
  size_t i = 0;
  while (i < sets.size()) {
    size_t size = 1 + 2 + sets[i].size();
    size_t end = i + 1;
    while (end < sets.size() && size + 2 + sets[end].size() <= maxPayloadSize_) {
      size += 2 + sets[end].size();
      ++end;
    }
    if (end - i == 1) {
      emitNAL(sets[i], out);
      ++i;
      continue;
    }
    uint8_t forbidden = 0;
    uint8_t nri = 0;
    Bytes payload;
    payload.reserve(size);
    AppendU8(payload, 0);  // header, filled in below
    for (size_t k = i; k < end; ++k) {
      forbidden |= sets[k][0] & kForbiddenBit;
      nri = std::max<uint8_t>(nri, sets[k][0] & kNRIMask);
      AppendU16(payload, static_cast<uint16_t>(sets[k].size()));
      AppendBytes(payload, sets[k]);
    }
    payload[0] = static_cast<uint8_t>(forbidden | nri | kH264NALSTAPA);
    out.push_back(std::move(payload));
    i = end;
  }
}

}  // namespace tavrin::rtc::rtp
