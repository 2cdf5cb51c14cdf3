#include "rtc/api/CodecRegistry.h"

#include <gtest/gtest.h>

#include "rtc/api/API.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/api/ProcessorRegistry.h"
#include "rtc/api/SettingEngine.h"

namespace tavrin::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

RTPCodecParameters h264(uint8_t payloadType = 96) {
  return {"video/H264", 90000,      0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {},           payloadType};
}

const std::vector<RTCPFeedback> kDefaultFeedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};

TEST(DefaultProcessors, GiveTheCodecRegisteredBeforeThemTheirFeedbackInOrder) {
  CodecRegistry codecs;
  ASSERT_FALSE(codecs.RegisterCodec(h264(), RTPCodecType::Video));
  ProcessorRegistry processors;
  ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));

  ASSERT_EQ(codecs.Codecs(RTPCodecType::Video).size(), 1u);
  const RTPCodecParameters& codec = codecs.Codecs(RTPCodecType::Video)[0];
  EXPECT_EQ(codec.MimeType, "video/H264");
  EXPECT_EQ(codec.PayloadType, 96);
  EXPECT_EQ(codec.Feedback, kDefaultFeedback);
  EXPECT_TRUE(codecs.Codecs(RTPCodecType::Audio).empty());

  EXPECT_EQ(
      codecs.HeaderExtensions(RTPCodecType::Video),
      (std::vector<std::string>{"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                                "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                                "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"}));
  EXPECT_EQ(codecs.HeaderExtensions(RTPCodecType::Audio),
            (std::vector<std::string>{"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}));
}

TEST(DefaultProcessors, LeaveCodecsRegisteredAfterThemWithoutFeedback) {
  CodecRegistry codecs;
  ASSERT_FALSE(codecs.RegisterCodec(h264(96), RTPCodecType::Video));
  ProcessorRegistry processors;
  ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));
  ASSERT_FALSE(codecs.RegisterCodec({"video/VP8", 90000, 0, "", {}, 97}, RTPCodecType::Video));
  ASSERT_FALSE(codecs.RegisterCodec({"audio/opus", 48000, 2, "", {}, 111}, RTPCodecType::Audio));

  EXPECT_EQ(codecs.Codecs(RTPCodecType::Video)[0].Feedback, kDefaultFeedback);
  EXPECT_TRUE(codecs.Codecs(RTPCodecType::Video)[1].Feedback.empty());
  EXPECT_TRUE(codecs.Codecs(RTPCodecType::Audio)[0].Feedback.empty());
}

TEST(DefaultProcessors, AppendToFeedbackTheCodecAlreadyHadAndSkipAudio) {
  CodecRegistry codecs;
  RTPCodecParameters withFIR = h264();
  withFIR.Feedback = {{"ccm", "fir"}};
  ASSERT_FALSE(codecs.RegisterCodec(withFIR, RTPCodecType::Video));
  ASSERT_FALSE(codecs.RegisterCodec({"audio/opus", 48000, 2, "", {}, 111}, RTPCodecType::Audio));
  ProcessorRegistry processors;
  ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));

  std::vector<RTCPFeedback> want = {{"ccm", "fir"}};
  want.insert(want.end(), kDefaultFeedback.begin(), kDefaultFeedback.end());
  EXPECT_EQ(codecs.Codecs(RTPCodecType::Video)[0].Feedback, want);
  EXPECT_TRUE(codecs.Codecs(RTPCodecType::Audio)[0].Feedback.empty());
}

TEST(DefaultProcessors, FollowThePeriodicPLIGeneratorInChainOrder) {
  for (const bool withPLI : {false, true}) {
    CodecRegistry codecs;
    ProcessorRegistry processors;
    if (withPLI) processors.AddPeriodicPLIGenerator();
    ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));

    std::vector<ProcessorFactory> want;
    if (withPLI) want.push_back({ProcessorKind::PeriodicPLIGenerator, 0, seconds(3)});
    want.insert(want.end(), {
                                {ProcessorKind::NACKResponder, 1024, Nanoseconds{0}},
                                {ProcessorKind::NACKGenerator, 512, milliseconds(100)},
                                {ProcessorKind::ReceiverReports, 0, seconds(1)},
                                {ProcessorKind::SenderReports, 0, seconds(1)},
                                {ProcessorKind::Statistics, 0, Nanoseconds{0}},
                                {ProcessorKind::TWCCFeedback, 0, milliseconds(100)},
                            });
    EXPECT_EQ(processors.Factories(), want) << "with PLI generator: " << withPLI;
  }
}

TEST(CodecRegistry, RefusesCodecsItCouldNotNegotiate) {
  struct Case {
    const char* name;
    RTPCodecParameters codec;
    RTPCodecType kind;
    std::string wantError;  // "" for success
  };
  const Case cases[] = {
      {"second codec on a free payload type", {"video/VP8", 90000, 0, "", {}, 97}, RTPCodecType::Video, ""},
      {"empty MIME type", {"", 90000, 0, "", {}, 98}, RTPCodecType::Video, "codec has no MIME type"},
      {"payload type taken by a video codec",
       {"video/VP9", 90000, 0, "", {}, 96},
       RTPCodecType::Video,
       "payload type 96 is already registered for \"video/H264\""},
      {"payload type taken, other kind",
       {"audio/opus", 48000, 2, "", {}, 96},
       RTPCodecType::Audio,
       "payload type 96 is already registered for \"video/H264\""},
      {"payload type above 127",
       {"video/AV1", 90000, 0, "", {}, 128},
       RTPCodecType::Video,
       "payload type 128 is outside 0..127"},
      {"audio MIME type as video",
       {"audio/opus", 48000, 2, "", {}, 111},
       RTPCodecType::Video,
       "codec \"audio/opus\" cannot be registered as video"},
      {"no clock rate", {"video/VP8", 0, 0, "", {}, 100}, RTPCodecType::Video, "codec \"video/VP8\" has no clock rate"},
  };
  for (const Case& c : cases) {
    CodecRegistry codecs;
    ASSERT_FALSE(codecs.RegisterCodec(h264(96), RTPCodecType::Video));
    const Error err = codecs.RegisterCodec(c.codec, c.kind);
    EXPECT_EQ(err ? err.Message() : "", c.wantError) << c.name;
    EXPECT_EQ(codecs.Codecs(c.kind).size(), (c.kind == RTPCodecType::Video ? 1u : 0u) + (err ? 0u : 1u)) << c.name;
  }
}

TEST(CodecRegistry, KeepsOneEntryPerHeaderExtensionAndKind) {
  CodecRegistry codecs;
  EXPECT_FALSE(codecs.RegisterHeaderExtension("urn:ietf:params:rtp-hdrext:sdes:mid", RTPCodecType::Video));
  EXPECT_FALSE(codecs.RegisterHeaderExtension("urn:ietf:params:rtp-hdrext:sdes:mid", RTPCodecType::Video));
  EXPECT_FALSE(codecs.RegisterHeaderExtension("urn:ietf:params:rtp-hdrext:sdes:mid", RTPCodecType::Audio));
  EXPECT_EQ(codecs.RegisterHeaderExtension("", RTPCodecType::Video).Message(), "header extension has no URI");
  EXPECT_EQ(codecs.HeaderExtensions(RTPCodecType::Video).size(), 1u);
  EXPECT_EQ(codecs.HeaderExtensions(RTPCodecType::Audio).size(), 1u);
}

TEST(SettingEngine, KeepsDefaultsForTimingsThatAreNotPositive) {
  SettingEngine settings;
  EXPECT_EQ(settings.MulticastDNS(), MulticastDNSMode::QueryOnly);
  EXPECT_FALSE(settings.IncludeLoopbackCandidate());

  settings.SetMulticastDNSMode(MulticastDNSMode::Disabled);
  settings.SetICETimeouts(seconds(7), seconds(20), milliseconds(500));
  EXPECT_EQ(settings.MulticastDNS(), MulticastDNSMode::Disabled);
  EXPECT_EQ(settings.ICEDisconnectedTimeout(), seconds(7));
  EXPECT_EQ(settings.ICEFailedTimeout(), seconds(20));
  EXPECT_EQ(settings.ICEKeepAliveInterval(), milliseconds(500));

  settings.SetICETimeouts(Nanoseconds{0}, seconds(-1), Nanoseconds{0});
  EXPECT_EQ(settings.ICEDisconnectedTimeout(), seconds(5));
  EXPECT_EQ(settings.ICEFailedTimeout(), seconds(25));
  EXPECT_EQ(settings.ICEKeepAliveInterval(), seconds(2));
}

TEST(SettingEngine, RefusesPortRangesThatSelectNothing) {
  SettingEngine settings;
  EXPECT_FALSE(settings.SetEphemeralUDPPortRange(50000, 50010));
  EXPECT_EQ(settings.PortMin(), 50000);
  EXPECT_EQ(settings.PortMax(), 50010);
  EXPECT_EQ(settings.SetEphemeralUDPPortRange(50010, 50000).Message(), "invalid UDP port range 50010-50000");
  EXPECT_TRUE(settings.SetEphemeralUDPPortRange(0, 50000));
  EXPECT_EQ(settings.PortMin(), 50000);  // a refused range changes nothing
  EXPECT_FALSE(settings.SetEphemeralUDPPortRange(0, 0));
  EXPECT_EQ(settings.PortMax(), 0);
}

TEST(API, OwnsCopiesThatLaterChangesToTheCallersObjectsDoNotReach) {
  CodecRegistry codecs;
  ASSERT_FALSE(codecs.RegisterCodec(h264(), RTPCodecType::Video));
  ProcessorRegistry processors;
  ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));
  SettingEngine settings;
  settings.SetMulticastDNSMode(MulticastDNSMode::Disabled);

  const API api(codecs, processors, settings);
  ASSERT_FALSE(codecs.RegisterCodec({"video/VP8", 90000, 0, "", {}, 97}, RTPCodecType::Video));
  processors.AddPeriodicPLIGenerator();
  settings.SetMulticastDNSMode(MulticastDNSMode::QueryAndGather);

  EXPECT_EQ(api.Codecs().Codecs(RTPCodecType::Video).size(), 1u);
  EXPECT_EQ(api.Processors().Factories().size(), 6u);
  EXPECT_EQ(api.Settings().MulticastDNS(), MulticastDNSMode::Disabled);
}

}  // namespace
}  // namespace tavrin::rtc
