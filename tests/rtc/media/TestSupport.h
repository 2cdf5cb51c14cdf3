// Shared bits of the media tests: the H.264 codec record, access units,
// incoming packets and a chain driver.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/media/LocalSampleTrack.h"
#include "rtc/media/ProcessorChain.h"

namespace tavrin::rtc::media::testing {

inline RTPCodecParameters H264Codec() {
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

// An incoming packet of a stream the viewer sends.
inline rtp::RTPPacket Incoming(uint32_t ssrc, uint16_t seq, uint32_t timestamp = 0, size_t payloadSize = 100) {
  rtp::RTPPacket p;
  p.payloadType = 102;
  p.ssrc = ssrc;
  p.sequenceNumber = seq;
  p.timestamp = timestamp;
  p.payload.assign(payloadSize, 0x5A);
  return p;
}

// Drains the chain's outputs; each RTCP compound comes back parsed (a
// compound that does not parse, or any other output, fails the test).
inline std::vector<std::vector<rtcp::RTCPPacket>> DrainRTCP(ProcessorChain& chain) {
  std::vector<std::vector<rtcp::RTCPPacket>> out;
  while (auto o = chain.PollOutput()) {
    const auto* rtcp = std::get_if<SendRTCP>(&*o);
    EXPECT_NE(rtcp, nullptr) << "only RTCP expected";
    if (!rtcp) continue;
    auto parsed = rtcp::ParseCompound(rtcp->compound);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    if (parsed.ok()) out.push_back(std::move(*parsed));
  }
  return out;
}

// Runs the chain's due stages at t, as a driver would, and drains it.
inline std::vector<std::vector<rtcp::RTCPPacket>> RunAt(ProcessorChain& chain, SteadyTime t) {
  chain.OnTimeout(t);
  return DrainRTCP(chain);
}

}  // namespace tavrin::rtc::media::testing
