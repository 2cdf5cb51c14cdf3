#include "rtc/sdp/SDPParser.h"

#include <gtest/gtest.h>

#include <random>

#include "Fixtures.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SDPWriter.h"

namespace tavrin::rtc::sdp {
namespace {

using testing::ReadFixture;
using testing::Replace;
using testing::ReplaceAll;

SessionDescription mustParse(const std::string& text) {
  Result<SessionDescription> desc = ParseSDP(text);
  EXPECT_TRUE(desc) << desc.error().Message();
  return desc ? desc.value() : SessionDescription{};
}

// The error text of parsing and validating, "" when both pass.
std::string refusal(const std::string& text) {
  Result<SessionDescription> desc = ParseSDP(text);
  if (!desc) return desc.error().Message();
  const Error err = ValidateRemoteDescription(desc.value());
  return err ? err.Message() : "";
}

TEST(ParseSDP, ReadsAChromiumRecvOnlyOffer) {
  const SessionDescription d = mustParse(ReadFixture("chromium_recvonly.sdp"));
  EXPECT_EQ(d.Orig.SessionID, "7318420936263530212");
  EXPECT_EQ(d.Orig.SessionVersion, 2u);
  ASSERT_NE(d.BundleGroup(), nullptr);
  EXPECT_EQ(d.BundleGroup()->MIDs, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(d.ExtmapAllowMixed);
  EXPECT_EQ(d.MSIDSemantic, "WMS");
  ASSERT_EQ(d.Media.size(), 2u);

  const MediaDescription& v = d.Media[0];
  EXPECT_EQ(v.Kind, "video");
  EXPECT_EQ(v.Port, 46243);
  EXPECT_EQ(v.Protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.Formats.size(), 25u);
  EXPECT_EQ(v.RTPFormats.size(), 25u);
  EXPECT_EQ(v.MID, "0");
  EXPECT_EQ(v.ICE, (ICECredentials{"mTbM", "2HcQ6oW0ptuZpnC1oRQ/vXEr"}));
  EXPECT_EQ(v.ICEOptions, std::vector<std::string>{"trickle"});
  ASSERT_EQ(v.Fingerprints.size(), 1u);
  EXPECT_EQ(v.Fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(v.Fingerprints[0].digest.size(), 32u);
  EXPECT_EQ(v.Setup, SetupRole::ActPass);
  EXPECT_EQ(v.Dir, Direction::RecvOnly);
  EXPECT_TRUE(v.RTCPMux);
  EXPECT_TRUE(v.RTCPReducedSize);
  ASSERT_EQ(v.Extensions.size(), 11u);
  EXPECT_EQ(v.Extensions[3], (ExtMap{4, std::nullopt, std::string(kExtensionTransportWideCC), ""}));
  EXPECT_EQ(v.Extensions[8].URI, kExtensionSDESMID);
  ASSERT_EQ(v.Candidates.size(), 2u);
  EXPECT_EQ(v.Candidates[0],
            "candidate:3190566470 1 udp 2122260223 10.200.1.2 46243 typ host generation 0 network-id 1");

  // Formats come in m= line order with their rtpmap, fmtp and feedback joined.
  EXPECT_EQ(v.RTPFormats[0].EncodingName, "VP8");
  EXPECT_EQ(v.RTPFormats[0].PayloadType, 96);
  const MediaFormat* h264 = v.FindFormat(106);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->EncodingName, "H264");
  EXPECT_EQ(h264->ClockRate, 90000u);
  EXPECT_EQ(h264->Fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264->Feedback,
            (std::vector<RTCPFeedback>{
                {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(v.FindFormat(118)->EncodingName, "ulpfec");

  const MediaDescription& app = d.Media[1];
  EXPECT_EQ(app.Kind, "application");
  EXPECT_EQ(app.Protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(app.Formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_TRUE(app.RTPFormats.empty());
  EXPECT_EQ(app.SCTPPort, 5000);
  EXPECT_EQ(app.MaxMessageSize, 262144u);
  EXPECT_EQ(app.MID, "1");

  EXPECT_FALSE(ValidateRemoteDescription(d));
  const RemoteTransport t = GetRemoteTransport(d);
  EXPECT_EQ(t.MediaIndex, 0u);
  EXPECT_EQ(t.MID, "0");
  EXPECT_EQ(t.Setup, SetupRole::ActPass);
  EXPECT_EQ(t.Candidates.size(), 2u);
  EXPECT_FALSE(t.EndOfCandidates);
}

TEST(ParseSDP, ReadsAnAiortcOfferAndUsesTheFirstSectionsCredentials) {
  const SessionDescription d = mustParse(ReadFixture("aiortc_sendrecv.sdp"));
  ASSERT_EQ(d.Media.size(), 2u);
  EXPECT_EQ(d.MSIDSemantic, "WMS *");
  const MediaDescription& v = d.Media[0];
  EXPECT_EQ(v.Dir, Direction::SendRecv);
  EXPECT_EQ(v.Formats, (std::vector<std::string>{"97", "98", "99", "100", "101", "102"}));
  ASSERT_EQ(v.Fingerprints.size(), 3u);
  EXPECT_EQ(v.Fingerprints[1].algorithm, "sha-384");
  EXPECT_EQ(v.Fingerprints[2].digest.size(), 64u);
  EXPECT_EQ(v.SSRCGroups, (std::vector<SSRCGroup>{{"FID", {1849523873u, 2790178413u}}}));
  EXPECT_EQ(v.SSRCs.size(), 2u);
  EXPECT_EQ(v.MSIDs.size(), 1u);
  EXPECT_TRUE(v.EndOfCandidates);

  const MediaDescription& app = d.Media[1];
  EXPECT_EQ(app.Protocol, "DTLS/SCTP");
  EXPECT_EQ(app.SCTPPort, 5000);  // from the legacy a=sctpmap
  EXPECT_NE(app.ICE, v.ICE);

  EXPECT_FALSE(ValidateRemoteDescription(d));
  const RemoteTransport t = GetRemoteTransport(d);
  EXPECT_EQ(t.ICE, (ICECredentials{"Xk3b", "Zq9rT2mWvB7nLp4sHd8cYe"}));
  EXPECT_EQ(t.Fingerprints.size(), 3u);
  EXPECT_EQ(t.Candidates.size(), 1u);
  EXPECT_TRUE(t.EndOfCandidates);
}

TEST(ParseSDP, AcceptsTheSelfTestOffer) {
  const std::string text = ReadFixture("minimal.sdp");
  ASSERT_EQ(text.size(), 474u);
  const SessionDescription d = mustParse(text);
  EXPECT_FALSE(ValidateRemoteDescription(d));
  ASSERT_EQ(d.Media.size(), 1u);
  EXPECT_EQ(d.Media[0].Fingerprints[0].digest, std::vector<uint8_t>(32, 0));
  EXPECT_FALSE(d.Media[0].RTCPMux);
  EXPECT_EQ(d.MSIDSemantic, "WMS");
}

TEST(ParseSDP, TreatsLoneLineFeedsLikeCRLF) {
  const std::string crlf = ReadFixture("chromium_recvonly.sdp");
  const std::string lf = ReplaceAll(crlf, "\r\n", "\n");
  EXPECT_EQ(mustParse(lf), mustParse(crlf));
}

TEST(ParseSDP, AppliesWildcardFeedbackToEveryFormat) {
  const std::string text =
      Replace(ReadFixture("minimal.sdp"), "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 96 97") +
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtcp-fb:* nack\r\na=rtcp-fb:96 nack pli\r\n"
      "a=rtcp-fb:120 goog-remb\r\n";
  const SessionDescription d = mustParse(text);
  ASSERT_EQ(d.Media[0].RTPFormats.size(), 2u);
  EXPECT_EQ(d.Media[0].RTPFormats[0].Feedback, (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(d.Media[0].RTPFormats[1].Feedback, (std::vector<RTCPFeedback>{{"nack", ""}}));
}

TEST(WriteSDP, WritesWhatParsesBackToTheSameModel) {
  for (const char* name : {"chromium_recvonly.sdp", "aiortc_sendrecv.sdp", "minimal.sdp", "planb_two_tracks.sdp"}) {
    const SessionDescription first = mustParse(ReadFixture(name));
    const std::string written = WriteSDP(first);
    EXPECT_EQ(mustParse(written), first) << name;
    EXPECT_TRUE(written.ends_with("\r\n")) << name;
    EXPECT_EQ(written.find("\n\n"), std::string::npos) << name;
  }
}

TEST(ValidateRemoteDescription, RefusesPlanB) {
  const std::string minimal = ReadFixture("minimal.sdp");
  struct Case {
    const char* name;
    std::string sdp;
    std::string wantError;  // "" when the description is unified plan
  };
  const Case cases[] = {
      {"two tracks with SSRC groups in one section", ReadFixture("planb_two_tracks.sdp"),
       "Plan B SDP is not supported: media section 0 (mid \"video\") carries 2 tracks; use unified plan"},
      {"two a=msid tracks", minimal + "a=msid:s1 t1\r\na=msid:s1 t2\r\n",
       "Plan B SDP is not supported: media section 0 (mid \"0\") carries 2 tracks; use unified plan"},
      {"labels of two tracks", minimal + "a=ssrc:1 label:t1\r\na=ssrc:2 label:t2\r\n",
       "Plan B SDP is not supported: media section 0 (mid \"0\") carries 2 tracks; use unified plan"},
      {"two FID groups without msid",
       minimal + "a=ssrc-group:FID 1 2\r\na=ssrc:1 cname:c\r\na=ssrc:2 cname:c\r\n"
                 "a=ssrc-group:FID 3 4\r\na=ssrc:3 cname:c\r\na=ssrc:4 cname:c\r\n",
       "Plan B SDP is not supported: media section 0 (mid \"0\") carries 2 unrelated SSRC sources; use unified plan"},
      {"one track in two streams", minimal + "a=msid:s1 t1\r\na=msid:s2 t1\r\n", ""},
      {"one track announced by a=msid and a=ssrc",
       minimal + "a=msid:s1 t1\r\na=ssrc-group:FID 1 2\r\na=ssrc:1 msid:s1 t1\r\na=ssrc:2 msid:s1 t1\r\n", ""},
      {"a=msid without track id and an a=ssrc msid", minimal + "a=msid:s1\r\na=ssrc:1 msid:s1 t1\r\n", ""},
      {"simulcast layers with RTX joined by SIM",
       minimal + "a=ssrc-group:SIM 1 3 5\r\na=ssrc-group:FID 1 2\r\na=ssrc-group:FID 3 4\r\n"
                 "a=ssrc-group:FID 5 6\r\na=ssrc:1 cname:c\r\na=ssrc:6 cname:c\r\n",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sdp), c.wantError) << c.name;
}

TEST(ValidateRemoteDescription, RequiresTheTransportAttributesOfTheBundleTag) {
  const std::string minimal = ReadFixture("minimal.sdp");
  const std::string aiortc = ReadFixture("aiortc_sendrecv.sdp");
  const std::string fingerprintLine =
      "a=fingerprint:sha-256 00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
      "00:00\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::string wantError;
  };
  const Case cases[] = {
      {"no fingerprint", Replace(minimal, fingerprintLine, ""),
       "media section 0 (mid \"0\") has no DTLS fingerprint (a=fingerprint)"},
      {"no ICE user fragment", Replace(minimal, "a=ice-ufrag:test\r\n", ""),
       "media section 0 (mid \"0\") has no ICE user fragment (a=ice-ufrag)"},
      {"no ICE password", Replace(minimal, "a=ice-pwd:selfcheckpwdselfcheckpwd\r\n", ""),
       "media section 0 (mid \"0\") has no ICE password (a=ice-pwd)"},
      {"credentials and fingerprint at session level",
       Replace(
           Replace(Replace(minimal, "a=ice-ufrag:test\r\na=ice-pwd:selfcheckpwdselfcheckpwd\r\n" + fingerprintLine, ""),
                   "a=group:BUNDLE 0\r\n",
                   "a=group:BUNDLE 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsessionpwd\r\n"),
           "a=msid-semantic:WMS\r\n", "a=msid-semantic:WMS\r\n" + fingerprintLine),
       ""},
      {"second bundled section without credentials", Replace(aiortc, "a=ice-ufrag:Pm7w\r\n", ""), ""},
      {"no mid", Replace(minimal, "a=mid:0\r\n", ""), "media section 0 has no a=mid"},
      {"mid used twice", Replace(aiortc, "a=mid:1\r\n", "a=mid:0\r\n"),
       "mid \"0\" is used by more than one media section"},
      {"BUNDLE names an unknown mid", Replace(minimal, "a=group:BUNDLE 0", "a=group:BUNDLE 0 audio"),
       "group BUNDLE names mid \"audio\", which no media section has"},
      {"every section rejected", Replace(minimal, "m=video 9 ", "m=video 0 "),
       "the description has no media section that is not rejected"},
      {"no media at all", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
       "the description has no media section that is not rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sdp), c.wantError) << c.name;
}

TEST(ParseSDP, RefusesGarbageWithAReason) {
  const std::string minimal = ReadFixture("minimal.sdp");
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::string wantError;
  };
  const Case cases[] = {
      {"empty", "", "invalid SDP: empty description"},
      {"blank lines only", "\r\n\r\n", "invalid SDP: empty description"},
      {"prose", "hello world", "invalid SDP: line 1 \"hello world\": not a <type>=<value> line"},
      {"JSON", R"({"type":"offer","sdp":"v=0"})",
       "invalid SDP: line 1 \"{\\\"type\\\":\\\"offer\\\",\\\"sdp\\\":\\\"v=0\\\"}\": not a <type>=<value> line"},
      {"binary", std::string("v=0\r\n\x00\x01\x02", 8),
       "invalid SDP: line 2 \"\\x00\\x01\\x02\": control character in line"},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n",
       "invalid SDP: line 1 \"o=- 1 1 IN IP4 0.0.0.0\": an SDP description begins with \"v=0\""},
      {"version 1", "v=1\r\n", "invalid SDP: line 1 \"v=1\": unsupported SDP version"},
      {"version only", "v=0\r\n", "invalid SDP: no origin (o=) line"},
      {"no session name", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "invalid SDP: no session name (s=) line"},
      {"short origin", "v=0\r\no=- 1 1 IN IP4\r\n", "invalid SDP: line 2 \"o=- 1 1 IN IP4\": origin needs 6 fields"},
      {"unknown line type", head + "x=1\r\n", "invalid SDP: line 5 \"x=1\": unknown line type"},
      {"media line without format", head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n",
       "invalid SDP: line 5 \"m=video 9 UDP/TLS/RTP/SAVPF\": media line needs a kind, port, protocol and at least one "
       "format"},
      {"port out of range", head + "m=video 70000 UDP/TLS/RTP/SAVPF 96\r\n",
       "invalid SDP: line 5 \"m=video 70000 UDP/TLS/RTP/SAVPF 96\": port is not a number"},
      {"payload type out of range", head + "m=video 9 UDP/TLS/RTP/SAVPF 300\r\n",
       "invalid SDP: line 5 \"m=video 9 UDP/TLS/RTP/SAVPF 300\": invalid payload type \"300\""},
      {"payload type listed twice", head + "m=video 9 UDP/TLS/RTP/SAVPF 96 96\r\n",
       "invalid SDP: line 5 \"m=video 9 UDP/TLS/RTP/SAVPF 96 96\": payload type 96 listed twice"},
      {"rtpmap without clock rate", minimal + "a=rtpmap:97 H264\r\n",
       "invalid SDP: line 18 \"a=rtpmap:97 H264\": rtpmap encoding needs a name and a clock rate"},
      {"second rtpmap", minimal + "a=rtpmap:96 VP8/90000\r\n",
       "invalid SDP: line 18 \"a=rtpmap:96 VP8/90000\": second rtpmap for payload type 96"},
      {"odd fingerprint", minimal + "a=fingerprint:sha-256 0:00\r\n",
       "invalid SDP: line 18 \"a=fingerprint:sha-256 0:00\": malformed fingerprint digest"},
      {"non-hex fingerprint", minimal + "a=fingerprint:sha-256 GG:00\r\n",
       "invalid SDP: line 18 \"a=fingerprint:sha-256 GG:00\": malformed fingerprint digest"},
      {"short sha-256 fingerprint", minimal + "a=fingerprint:sha-256 AB:CD\r\n",
       "invalid SDP: line 18 \"a=fingerprint:sha-256 AB:CD\": sha-256 digest has 2 bytes, want 32"},
      {"unknown setup role", minimal + "a=setup:server\r\n",
       "invalid SDP: line 18 \"a=setup:server\": unknown setup role"},
      {"extmap id 0", minimal + "a=extmap:0 urn:x\r\n", "invalid SDP: line 18 \"a=extmap:0 urn:x\": invalid extmap id"},
      {"extmap id twice", minimal + "a=extmap:1 urn:x\r\na=extmap:1 urn:y\r\n",
       "invalid SDP: line 19 \"a=extmap:1 urn:y\": extmap id 1 used twice"},
      {"ssrc beyond 32 bits", minimal + "a=ssrc:4294967296 cname:x\r\n",
       "invalid SDP: line 18 \"a=ssrc:4294967296 cname:x\": ssrc is not a 32-bit number"},
      {"too big", head + std::string(kMaxSDPBytes, 'a'),
       "invalid SDP: " + std::to_string(head.size() + kMaxSDPBytes) + " bytes, more than the limit of 1048576"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sdp), c.wantError) << c.name;
}

TEST(ParseSDP, StopsAtItsLimitsOnLinesAndSections) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  std::string manyLines = head;
  for (size_t i = 0; i < kMaxSDPLines; ++i) manyLines += "a=x\r\n";
  EXPECT_EQ(refusal(manyLines), "invalid SDP: more than 20000 lines");

  std::string manySections = head;
  for (size_t i = 0; i <= kMaxMediaSections; ++i) manySections += "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n";
  EXPECT_EQ(refusal(manySections), "invalid SDP: line 261 \"m=video 0 UDP/TLS/RTP/SAVPF 96\": too many media sections");
}

// A wildcard rtcp-fb line becomes one entry per format; the entries of a
// whole description are bounded in bytes, whatever mix of sections, formats
// and lines asks for them.
TEST(ParseSDP, BoundsTheBytesOfFeedbackEntries) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const auto section = [](size_t wildcards, size_t explicitLines, const std::string& type) {
    std::string s = "m=video 9 UDP/TLS/RTP/SAVPF";
    for (int pt = 0; pt < 128; ++pt) s += " " + std::to_string(pt);
    s += "\r\n";
    for (int pt = 0; pt < 128; ++pt) s += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    for (size_t i = 0; i < wildcards; ++i) s += "a=rtcp-fb:* " + type + "\r\n";
    for (size_t i = 0; i < explicitLines; ++i) s += "a=rtcp-fb:96 " + type + "\r\n";
    return s;
  };
  const std::string refused = "invalid SDP: rtcp-fb entries take more than 1048576 bytes";

  // The hostile offer: 31 sections of 128 formats and 512 wildcard lines
  // (about 970 kB) asked for two million entries.
  std::string hostile = head;
  for (int i = 0; i < 31; ++i) hostile += section(512, 0, "nack " + std::string(36, 'p'));
  ASSERT_LE(hostile.size(), kMaxSDPBytes);
  EXPECT_EQ(refusal(hostile), refused);

  // Exactly at the bound, then one entry over it.
  const size_t entry = sizeof(RTCPFeedback) + 4;  // "nack", no parameter
  const size_t wildcards = kMaxFeedbackBytes / entry / 128;
  const size_t rest = kMaxFeedbackBytes / entry - wildcards * 128;
  const SessionDescription atBound = mustParse(head + section(wildcards, rest, "nack"));
  size_t entries = 0;
  for (const auto& f : atBound.Media[0].RTPFormats) entries += f.Feedback.size();
  EXPECT_EQ(entries, kMaxFeedbackBytes / entry);
  EXPECT_EQ(refusal(head + section(wildcards, rest + 1, "nack")), refused);
  // The count is per description, not per section.
  EXPECT_EQ(refusal(head + section(wildcards, 0, "nack") + section(0, rest + 1, "nack")), refused);
}

// Cuts of real offers (every byte of the short one, every seventh byte of
// the long one, which still lands inside every kind of line) and seeded
// corruptions either parse or are refused; none may crash, hang or throw.
TEST(ParseSDP, SurvivesTruncatedAndCorruptedOffers) {
  const std::string minimal = ReadFixture("minimal.sdp");
  for (size_t n = 0; n <= minimal.size(); ++n) (void)ParseSDP(std::string_view(minimal).substr(0, n));

  const std::string offer = ReadFixture("chromium_recvonly.sdp");
  size_t parsed = 0;
  for (size_t n = 0; n <= offer.size(); n += 7) {
    if (ParseSDP(std::string_view(offer).substr(0, n))) ++parsed;
  }
  EXPECT_GT(parsed, 0u);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> position(0, offer.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 800; ++round) {
    std::string corrupted = offer;
    for (int k = 0; k < 1 + round % 8; ++k) corrupted[position(rng)] = static_cast<char>(byte(rng));
    Result<SessionDescription> d = ParseSDP(corrupted);
    if (d) (void)ValidateRemoteDescription(d.value());
  }
}

}  // namespace
}  // namespace tavrin::rtc::sdp
