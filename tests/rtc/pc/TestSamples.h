// What the peer-connection tests stream: an H.264 sample track with seeded
// SSRC and sequence numbers, and Annex-B access units to write to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "rtc/media/LocalSampleTrack.h"

namespace tavrin::rtc::testing {

inline constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

inline std::shared_ptr<media::LocalSampleTrack> NewTrack(uint32_t seed = 7) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto track = media::LocalSampleTrack::Create({"video/H264", 90000, 0, kH264Fmtp, {}}, "video", "screen",
                                               [rng] { return static_cast<uint32_t>((*rng)()); });
  EXPECT_TRUE(track) << track.error().Message();
  return track.value();
}

// A keyframe (SPS, PPS and an IDR slice big enough for FU-A) and smaller
// P slices.
inline rtp::Bytes Keyframe() {
  rtp::Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40, 0x50, 0x1e, 0xd0,
                   0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  au.insert(au.end(), 3000, 0x5a);
  return au;
}
inline rtp::Bytes DeltaFrame(uint8_t tag) {
  rtp::Bytes au = {0, 0, 0, 1, 0x41};
  au.insert(au.end(), 600, tag);
  return au;
}

}  // namespace tavrin::rtc::testing
