// The pure parts of the session layer: the stack builds, quality presets,
// the mDNS filter of the offer, and the JSON records exchanged with the
// viewer (input events, candidates).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CapturedLog.h"
#include "rtc/api/ProcessorRegistry.h"
#include "webrtc/Session.h"
#include "webrtc/SessionTypes.h"
#include "webrtc/StackBuild.h"

namespace tavrin::webrtc {
namespace {

using ::testing::ElementsAre;
using video::testing::ScopedCapture;

// Both builds must offer the same single codec, so the loop runs one set of checks on each and
// lets only the processor list differ. ElementsAre compares the feedback entries in order, so a
// reordered, missing or added entry fails as well as a changed one.
TEST(StackBuild, OneH264CodecCarriesTheDefaultSetsFeedbackInOrder) {
  for (StackBuild build : {StackBuild::SelfTest, StackBuild::Session}) {
    auto codecs = RegisterH264Codec();
    ASSERT_TRUE(codecs.ok());
    // Registered before the codec is read: the checks below see the codec set as both registration
    // calls leave it.
    auto processors = RegisterProcessors(build, codecs.value());
    ASSERT_TRUE(processors.ok());
    const auto& video = codecs.value().Codecs(rtc::RTPCodecType::Video);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].MimeType, "video/H264");
    EXPECT_EQ(video[0].PayloadType, 96);
    EXPECT_EQ(video[0].ClockRate, 90000u);
    EXPECT_EQ(video[0].SDPFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    EXPECT_THAT(video[0].Feedback, ElementsAre(rtc::RTCPFeedback{"nack", ""}, rtc::RTCPFeedback{"nack", "pli"},
                                               rtc::RTCPFeedback{"transport-cc", ""}));
    EXPECT_TRUE(codecs.value().Codecs(rtc::RTPCodecType::Audio).empty());
    const auto& factories = processors.value().Factories();
    // The session build has exactly one processor more, seven against six.
    ASSERT_EQ(factories.size(), build == StackBuild::Session ? 7u : 6u);
    // Comparing two booleans covers both directions: the session build must have the PLI generator
    // in front, and the self-test build must not.
    EXPECT_EQ(factories.front().Kind == rtc::ProcessorKind::PeriodicPLIGenerator, build == StackBuild::Session);
    EXPECT_EQ(factories.back().Kind, rtc::ProcessorKind::TWCCFeedback);
  }
  // Outside the loop because MakeSettings takes no build: both kinds share these values. The three
  // times are the ones the next test expects in the log as 5s/25s/2s.
  const rtc::SettingEngine settings = MakeSettings();
  EXPECT_EQ(settings.MulticastDNS(), rtc::MulticastDNSMode::Disabled);
  EXPECT_EQ(settings.ICEDisconnectedTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(settings.ICEFailedTimeout(), std::chrono::seconds(25));
  EXPECT_EQ(settings.ICEKeepAliveInterval(), std::chrono::seconds(2));
  EXPECT_FALSE(settings.IncludeLoopbackCandidate());
}

TEST(StackBuild, OnlyTheSessionBuildLogsItsSettings) {
  // One capture spans both builds, and the self-test build runs first. The exact match on all
  // lines at the end therefore proves that it added nothing and that the session build logs a
  // single line.
  ScopedCapture log;
  ASSERT_TRUE(BuildAPI(StackBuild::SelfTest).ok());
  EXPECT_FALSE(log->Contains("ICE settings"));
  ASSERT_TRUE(BuildAPI(StackBuild::Session).ok());
  EXPECT_THAT(log->Lines(), ElementsAre("[WebRTC] ICE settings: mDNS=disabled, timeouts=5s/25s/2s"));
}

TEST(StackBuild, ICEServersOfASession) {
  // An empty server list selects the three defaults.
  const rtc::Configuration defaults = SessionConfiguration({});
  ASSERT_EQ(defaults.ICEServers.size(), 3u);
  for (const auto& s : defaults.ICEServers) {
    ASSERT_EQ(s.URLs.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test. The port check on the next line takes the last six characters, the length of ":19302".
    EXPECT_EQ(s.URLs[0].rfind("stun:", 0), 0u);
    EXPECT_EQ(s.URLs[0].substr(s.URLs[0].size() - 6), ":19302");
    EXPECT_TRUE(s.Username.empty() && s.Credential.empty());
  }
  EXPECT_TRUE(rtc::ValidateConfiguration(defaults).IsNil());

  // Servers given by the caller replace the defaults instead of joining them: two go in and two
  // come out, not five.
  const rtc::Configuration given = SessionConfiguration({
      {{"turn:198.51.100.1:3478", "turn:198.51.100.1:3478?transport=tcp"}, "user", "secret"},
      {{"stun:198.51.100.2:3478"}, "", "orphan credential"},
  });
  ASSERT_EQ(given.ICEServers.size(), 2u);
  EXPECT_EQ(given.ICEServers[0],
            (rtc::ICEServer{{"turn:198.51.100.1:3478", "turn:198.51.100.1:3478?transport=tcp"}, "user", "secret"}));
  // A credential without a user name is cleared, while its server stays in the list.
  EXPECT_EQ(given.ICEServers[1], (rtc::ICEServer{{"stun:198.51.100.2:3478"}, "", ""}));
}

TEST(QualityPresets, NamesAreExactAndEverythingElseIsMedium) {
  // Shared by the row for "medium" itself and by the four names that fall back to it; "Low" and
  // "HIGH" among them show that case matters.
  const VideoConstraints medium{1920, 1080, 15, 1'500'000};
  struct Case {
    const char* name;
    VideoConstraints want;
  };
  const Case cases[] = {
      {"low", {1280, 720, 10, 800'000}}, {"high", {1920, 1080, 30, 3'000'000}}, {"medium", medium},
      {"", medium}, {"Low", medium}, {"HIGH", medium}, {"ultra", medium},
  };
  for (const Case& c : cases) EXPECT_EQ(getVideoConstraints(c.name), c.want) << c.name;
}

TEST(MDNSFilter, DropsOnlyCandidateLinesWithALocalHostName) {
  // 31 bytes up to the host name, 60 letters and 20 bytes after them make 111. Cut to 80, that
  // leaves the 31 bytes the log line below reports.
  const std::string longName = "a=candidate:1 1 udp 2122260223 " + std::string(60, 'a') + ".local 5000 typ host";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::vector<std::string> logged;  // the lines dropped, as logged
  };
  // Together the rows pin the rule: a line ends only at CR LF, must begin with "a=candidate:", and
  // is dropped when lower-case ".local" is followed by a space, a tab or a lone line feed. With
  // nothing after the name, the line stays. The text "v=0\na=candidate:..." is one line starting
  // with "v=0", so it is kept whole.
  const std::vector<Case> cases = {
      {"two mDNS hosts and one address",
       "v=0\r\na=candidate:1 1 udp 1 abc.local 5000 typ host\r\na=candidate:2 1 udp 1 192.0.2.1 5001 typ host\r\n"
       "a=candidate:3 1 udp 1 def.local\t5002 typ host\r\n",
       "v=0\r\na=candidate:2 1 udp 1 192.0.2.1 5001 typ host\r\n",
       {"[WebRTC] Filtering mDNS candidate: a=candidate:1 1 udp 1 abc.local 5000 typ host",
        "[WebRTC] Filtering mDNS candidate: a=candidate:3 1 udp 1 def.local\\t5002 typ host",
        "[WebRTC] Filtered 2 mDNS candidates from SDP"}},
      {"name at the very end of the line is kept", "a=candidate:1 1 udp 1 abc.local\r\n",
       "a=candidate:1 1 udp 1 abc.local\r\n", {}},
      {"capitals are kept", "a=candidate:1 1 udp 1 abc.LOCAL 5000 typ host\r\n",
       "a=candidate:1 1 udp 1 abc.LOCAL 5000 typ host\r\n", {}},
      {"only candidate lines are looked at", "a=x:abc.local 1\r\n", "a=x:abc.local 1\r\n", {}},
      {"lone line feeds do not separate lines", "v=0\na=candidate:1 1 udp 1 abc.local 5000 typ host\n",
       "v=0\na=candidate:1 1 udp 1 abc.local 5000 typ host\n", {}},
      {"first line dropped, no trailing CR LF", "a=candidate:1 1 udp 1 x.local 9 typ host\r\nv=0", "v=0",
       {"[WebRTC] Filtering mDNS candidate: a=candidate:1 1 udp 1 x.local 9 typ host",
        "[WebRTC] Filtered 1 mDNS candidates from SDP"}},
      {"long lines are logged cut to 80 bytes", "v=0\r\n" + longName + "\r\n", "v=0\r\n",
       {"[WebRTC] Filtering mDNS candidate: " + longName.substr(0, 80) + "...(+31 bytes)",
        "[WebRTC] Filtered 1 mDNS candidates from SDP"}},
      // A lone line feed belongs to the candidate line: logged raw, it
      // would start a line of the offer's choosing.
      {"breaks and controls are logged escaped",
       "a=candidate:1 1 udp 1 abc.local\n2026/01/01 00:00:00.000000 Bye\x1b[2J\r\nv=0", "v=0",
       {"[WebRTC] Filtering mDNS candidate: a=candidate:1 1 udp 1 abc.local\\n2026/01/01 00:00:00.000000 Bye\\x1b[2J",
        "[WebRTC] Filtered 1 mDNS candidates from SDP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps earlier lines out. For rows that drop nothing the
    // expected list is empty, so not even a count of zero may be logged.
    ScopedCapture log;
    EXPECT_EQ(filterMDNSCandidates(c.in), c.want);
    EXPECT_EQ(log->Lines(), c.logged);
  }
}

TEST(InputEvents, DecodeWithTheServiceLinksRules) {
  // One message exercises several rules at once: the unknown key with a nested object is skipped,
  // and 1e2 is read as the number 100.
  auto full = DecodeInputEvent(
      R"({"type":"mouse","event":"move","x":10.5,"y":-3,"button":2,"key":"a","modifiers":["ctrl","shift"],)"
      R"("deltaY":1e2,"unknown":{"a":1},"TYPE":"keyboard"})");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->Type, "keyboard");  // keys match in any case; the later duplicate wins
  EXPECT_EQ(full->Event, "move");
  EXPECT_EQ(full->X, 10.5);
  EXPECT_EQ(full->Y, -3);
  EXPECT_EQ(full->Button, 2);
  EXPECT_EQ(full->Key, "a");
  EXPECT_THAT(full->Modifiers, ElementsAre("ctrl", "shift"));
  EXPECT_EQ(full->DeltaY, 100);

  // Missing fields are no error but keep their empty or zero values, so a handler can receive an
  // event without a type.
  auto empty = DecodeInputEvent("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Type.empty() && empty->Event.empty() && empty->Modifiers.empty());
  EXPECT_EQ(empty->Button, 0);

  // Numbers are not coerced: 1.5 is refused for the integer button, not truncated to 1. An array
  // is refused even though it is valid JSON.
  for (const char* bad : {"not json", R"({"button":"left"})", R"({"button":1.5})", "[1]"}) {
    EXPECT_FALSE(DecodeInputEvent(bad).ok()) << bad;
  }
  EXPECT_EQ(DecodeInputEvent(R"({"button":"left"})").error().Message(),
            "json: cannot unmarshal string into field InputEvent.button of type int64");
}

TEST(Candidates, JSONBothWays) {
  // The fragment is set here on purpose: the encoder must write null for it all the same.
  rtc::ice::ICECandidateInit init{"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", "0", 0, "ufrag"};
  EXPECT_EQ(EncodeCandidateInit(init),
            R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
  // Unset optionals appear as null; their keys are not left out.
  EXPECT_EQ(EncodeCandidateInit({"candidate:x", std::nullopt, std::nullopt, std::nullopt}),
            R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");

  // Keys match in any case here too, unknown ones are ignored, and null decodes to an empty
  // optional.
  auto decoded = DecodeCandidateInit(R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","SDPMID":"0",)"
                                     R"("sdpMLineIndex":0,"usernameFragment":null,"extra":true})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->sdpMid, "0");
  EXPECT_EQ(decoded->sdpMLineIndex, 0);
  EXPECT_FALSE(decoded->usernameFragment.has_value());

  // A bare candidate line is refused; it has to come wrapped in a JSON object.
  EXPECT_FALSE(DecodeCandidateInit("candidate:1 1 udp 1 192.0.2.1 9 typ host").ok());
  // 70000 is above the uint16 maximum of 65535. It must be reported, not wrapped to 4464, which
  // would name a different media section.
  EXPECT_EQ(DecodeCandidateInit(R"({"sdpMLineIndex":70000})").error().Message(),
            "json: cannot unmarshal number 70000 into field ICECandidateInit.sdpMLineIndex of type uint16");
}

}  // namespace
}  // namespace tavrin::webrtc
