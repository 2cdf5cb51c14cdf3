// The stack instance the peer-connection tests run against: H.264 on 96 as
// the product registers it, the default processors (after `first`, which
// registers ahead of them, as the session build does), and the settings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "rtc/api/DefaultProcessors.h"

namespace tavrin::rtc::testing {

// Settings for peers that meet over loopback: no mDNS, loopback candidates.
inline SettingEngine LoopbackSettings() {
  SettingEngine settings;
  settings.SetMulticastDNSMode(MulticastDNSMode::Disabled);
  settings.SetIncludeLoopbackCandidate(true);
  return settings;
}

inline std::unique_ptr<API> TestAPI(SettingEngine settings = {},
                                    const std::function<void(ProcessorRegistry&)>& first = {},
                                    const std::function<void(ProcessorRegistry&)>& after = {}) {
  CodecRegistry codecs;
  RTPCodecParameters h264;
  h264.MimeType = "video/H264";
  h264.ClockRate = 90000;
  h264.SDPFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  h264.PayloadType = 96;
  EXPECT_FALSE(codecs.RegisterCodec(h264, RTPCodecType::Video));
  ProcessorRegistry processors;
  if (first) first(processors);
  EXPECT_FALSE(RegisterDefaultProcessors(processors, codecs));
  if (after) after(processors);
  return std::make_unique<API>(std::move(codecs), std::move(processors), std::move(settings));
}

}  // namespace tavrin::rtc::testing
