// RTP payloads of an H.264 access unit for packetization-mode 1
// (RFC 6184 section 6.3, non-interleaved): each NAL unit that fits goes out
// as a single NAL unit packet (section 5.6), a larger one as FU-A fragments
// (section 5.8), and neighbouring parameter sets (SPS, PPS) share one STAP-A
// (section 5.7.1) so that a keyframe's SPS and PPS arrive or get lost together.
// Access unit delimiters and filler data are dropped: they carry nothing a
// receiver needs and RFC 6184 section 8.4 lets a sender leave them out.
//
// Stateless and cheap to copy; Packetize may run on any thread.
#pragma once

#include <vector>

#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::rtp {

// nal_unit_type values (H.264 table 7-1, RFC 6184 table 3) used here.
enum H264NALType : uint8_t {
  kH264NALSlice = 1,
  kH264NALIDRSlice = 5,
  kH264NALSEI = 6,
  kH264NALSPS = 7,
  kH264NALPPS = 8,
  kH264NALAccessUnitDelimiter = 9,
  kH264NALFillerData = 12,
  kH264NALSTAPA = 24,
  kH264NALFUA = 28,
};

class H264Packetizer {
 public:
  // Leaves room for the 12-byte RTP header, SRTP's 10-byte tag and the
  // IP/UDP headers within a 1280-byte IPv6 minimum MTU.
  static constexpr size_t kDefaultMaxPayloadSize = 1200;
  // An FU-A needs its two header bytes plus at least one byte of data.
  static constexpr size_t kMinMaxPayloadSize = 3;
  // STAP-A sizes are 16 bits, and no UDP datagram is larger anyway.
  static constexpr size_t kMaxMaxPayloadSize = 65535;

  // maxPayloadSize is clamped to [kMinMaxPayloadSize, kMaxMaxPayloadSize].
  explicit H264Packetizer(size_t maxPayloadSize = kDefaultMaxPayloadSize);

  size_t MaxPayloadSize() const { return maxPayloadSize_; }

  // The RTP payloads of one Annex-B access unit, in sending order; the last
  // one is the packet that carries the marker bit (RFC 6184 section 5.1).
  // Empty when the access unit holds no NAL unit worth sending.
  std::vector<Bytes> Packetize(ByteView accessUnit) const;

 private:
  void emitNAL(ByteView nal, std::vector<Bytes>& out) const;
  void emitFragments(ByteView nal, std::vector<Bytes>& out) const;
  void emitParameterSets(const std::vector<ByteView>& sets, std::vector<Bytes>& out) const;

  size_t maxPayloadSize_;
};

}  // namespace tavrin::rtc::rtp
