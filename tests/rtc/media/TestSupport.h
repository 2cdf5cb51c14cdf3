// Shared bits of the media tests: the H.264 codec record and access units.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "rtc/media/LocalSampleTrack.h"

namespace tavrin::rtc::media::testing {

inline RTPCodecCapability H264Codec() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}};
}

// Hands out the given values in order, then zeros: SSRC, sequence number,
// timestamp as LocalSampleTrack draws them.
inline tavrin::RandomSource Sequence(std::vector<uint32_t> values) {
  auto state = std::make_shared<std::pair<std::vector<uint32_t>, size_t>>(std::move(values), 0);
  return [state] { return state->second < state->first.size() ? state->first[state->second++] : 0u; };
}

// An Annex-B access unit whose NAL units have the given sizes (slices, no
// start-code look-alikes inside); `tag` fills the bodies.
inline rtp::Bytes AccessUnit(const std::vector<size_t>& sizes, uint8_t tag = 0x11) {
  rtp::Bytes out;
  for (size_t size : sizes) {
    out.insert(out.end(), {0, 0, 0, 1, 0x41});
    out.insert(out.end(), size - 1, tag);
  }
  return out;
}

}  // namespace tavrin::rtc::media::testing
