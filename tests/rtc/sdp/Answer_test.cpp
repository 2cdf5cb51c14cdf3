/*
 * Turns offers into answers and compares the result with golden files or tables of expected
 * values. Offer text comes from fixtures or is assembled from compact section descriptions, then
 * goes through ParseSDP and CreateAnswer with a fresh codec registry and fixed options, so equal
 * input gives comparable output. Tests read the Answer in two ways: the per-section negotiation
 * results, and the description that WriteSDP turns back into text. Candidates come last:
 * WithLocalCandidates takes the finished description and returns one with addresses filled in. The
 * parsing and answering helpers record a failure and return an empty value, so a calling test
 * keeps running after a bad input unless it asserts.
 */
#include "rtc/sdp/Answer.h"

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/sdp/LocalCandidates.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SDPParser.h"
#include "rtc/sdp/SDPWriter.h"

namespace tavrin::rtc::sdp {
namespace {

using testing::ReadFixture;
using testing::Replace;
using testing::ReplaceAll;

// Registered by sessionCodecs and expected back word for word in answers. An offer with
// profile-level-id=42001f, or with none, is still answered with this line, so the tests compare
// against the constant and not against the offer.
constexpr const char* kOurFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// The registry of a session build: H.264 on 96, then the default set.
CodecRegistry sessionCodecs() {
  CodecRegistry codecs;
  // The calls return something that tests true on error, hence EXPECT_FALSE for success. The 96 is
  // our own number for the codec; answers are expected to carry the offer's number instead, for
  // example 106 for the Chromium fixture.
  EXPECT_FALSE(codecs.RegisterCodec({"video/H264", 90000, 0, kOurFmtp, {}, 96}, RTPCodecType::Video));
  ProcessorRegistry processors;
  // The processor registry is dropped when the function returns. CreateAnswer sees just the codecs
  // object, with whatever this call left in it, including the header extensions that a registry
  // without the default set does not keep.
  EXPECT_FALSE(RegisterDefaultProcessors(processors, codecs));
  return codecs;
}

// Every value here is fixed, because credentials, fingerprint, SSRC and session id all end up in
// the written answer and golden comparisons need the same text on each run. Tests change single
// fields on the returned copy, such as SCTP or Setup.
AnswerOptions options(bool withTrack = true) {
  AnswerOptions o;
  o.ICE = {"Tv9q", "k3Jd8sLq0wPz2XcV5bNm7RtY"};
  o.LocalFingerprint = {"sha-256", {}};
  // Fills the 32 bytes of a SHA-256 digest with 1, 9, 17 and so on; the last is 31 * 8 + 1 = 249,
  // which still fits in a byte. The product is computed as int, hence the cast.
  for (uint8_t i = 0; i < 32; ++i) o.LocalFingerprint.digest.push_back(static_cast<uint8_t>(i * 8 + 1));
  // Without a track the field stays unset, and the answer then may not send: a recvonly offer
  // becomes inactive. The first two strings are the track and stream ids, which come out in the
  // opposite order, as "screen video", in the msid.
  if (withTrack) o.Track = LocalTrack{"video", "screen", 2882400001u, "tavrin-cname"};
  o.SessionID = "5307215339148371742";
  o.SessionVersion = 2;
  return o;
}

// A parse failure marks the test as failed and yields an empty description, so execution goes on.
// The message after << is evaluated just when the expectation fails, so error() is not read on
// success.
SessionDescription parse(const std::string& text) {
  Result<SessionDescription> d = ParseSDP(text);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? d.value() : SessionDescription{};
}

// The usual path from offer text to answer: parse, build a new registry, answer with the default
// options unless others are given. It expects success, so tests that look for an error or need
// another registry call CreateAnswer directly.
Answer answer(const std::string& offer, const AnswerOptions& o = options()) {
  Result<Answer> a = CreateAnswer(parse(offer), sessionCodecs(), o);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? a.value() : Answer{};
}

// A unified-plan offer from compact section descriptions; each section
// carries its own transport attributes as browsers write them.
struct Section {
  std::string mline;  // after "m=", e.g. "video 9 UDP/TLS/RTP/SAVPF 96 102"
  // Must match an id in the bundle string passed to offerOf if the section is to be bundled.
  // Nothing checks the two against each other, and one test leaves a section out of the group on
  // purpose.
  std::string mid;
  std::string attributes;  // extra lines, each ending in CRLF
};

// Writes the session lines, then the sections in the given order; an empty bundle string leaves
// out the group line. All sections get the same ICE credentials and fingerprint, so these offers
// cannot show which section's transport was chosen. The test for that uses fixtures.
std::string offerOf(const std::vector<Section>& sections, const std::string& bundle) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!bundle.empty()) s += "a=group:BUNDLE " + bundle + "\r\n";
  for (const Section& sec : sections) {
    // The ufrag has 4 characters and the password 24, which meets ICE's minimum lengths of 4 and
    // 22.
    s += "m=" + sec.mline + "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";
    s += "a=fingerprint:sha-256 "
         "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\r\n";
    // The caller's attributes come last and the next m= line is appended directly behind them. An
    // attribute without its closing CRLF would therefore run into the following section.
    s += "a=setup:actpass\r\na=mid:" + sec.mid + "\r\na=rtcp-mux\r\n" + sec.attributes;
  }
  return s;
}

// rtpmap and fmtp lines: {"96 VP8/90000", "102 H264/90000 <fmtp>"}.
std::string formats(const std::vector<std::string>& descriptions) {
  std::string s;
  for (const std::string& format : descriptions) {
    // Splits at the first two spaces. In "102 H264/90000 packetization-mode=1" they are at 3 and
    // 14, giving payload type "102", a codec name of 14 - 3 - 1 = 10 characters, and the rest as
    // fmtp. Later spaces stay part of the fmtp. With no second space, as in "96 VP8/90000", the
    // name runs to the end and no fmtp line is written. The first space must be present.
    const size_t sp1 = format.find(' ');
    const size_t sp2 = format.find(' ', sp1 + 1);
    const std::string pt = format.substr(0, sp1);
    s += "a=rtpmap:" + pt + " " + format.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1) +
         "\r\n";
    if (sp2 != std::string::npos) s += "a=fmtp:" + pt + " " + format.substr(sp2 + 1) + "\r\n";
  }
  return s;
}

// Gives the payload types for the end of an m= line, each with a leading space: " 96 102". It can
// thus be appended straight to the protocol, and using the same list as formats() keeps the m=
// line and the rtpmap lines in agreement.
std::string mlineFormats(const std::vector<std::string>& descriptions) {
  std::string s;
  for (const std::string& format : descriptions) s += " " + format.substr(0, format.find(' '));
  return s;
}

// Compares whole answers as text, so a change in line order, spacing or any attribute shows up
// here. Each fixture runs with two offered DTLS roles against a single golden file.
TEST(CreateAnswer, AnswersBrowserOffersAsTheGoldenFilesShow) {
  struct Case {
    const char* offer;
    std::vector<std::string> candidates;
    bool gatheringComplete;
    const char* golden;
    // The offer's a=setup and our answer's: the golden files hold actpass
    // answered with active.
    std::string offerSetup = "actpass";
    std::string answerSetup = "active";
  };
  const Case cases[] = {
      {"chromium_recvonly.sdp",
       {"candidate:1 1 udp 2130706431 fd00::1 50000 typ host", "candidate:2 1 udp 2130706175 10.200.1.1 50000 typ host",
        "candidate:3 1 udp 1694498815 198.51.100.20 61000 typ srflx raddr 10.200.1.1 rport 50000"},
       true,
       "chromium_recvonly.answer.sdp"},
      {"aiortc_sendrecv.sdp", {}, false, "aiortc_sendrecv.answer.sdp"},
      {"chromium_recvonly.sdp",
       {"candidate:1 1 udp 2130706431 fd00::1 50000 typ host", "candidate:2 1 udp 2130706175 10.200.1.1 50000 typ host",
        "candidate:3 1 udp 1694498815 198.51.100.20 61000 typ srflx raddr 10.200.1.1 rport 50000"},
       true,
       "chromium_recvonly.answer.sdp",
       "active",
       "passive"},
      {"aiortc_sendrecv.sdp", {}, false, "aiortc_sendrecv.answer.sdp", "passive", "active"},
  };
  for (const Case& c : cases) {
    // Rewrites the setup role on all sections of the offer; for actpass the text stays as it is.
    // The golden text gets the matching change below, so an offer of active is compared with the
    // same answer carrying passive.
    const Answer a = answer(ReplaceAll(ReadFixture(c.offer), "a=setup:actpass", "a=setup:" + c.offerSetup));
    Result<SessionDescription> local = WithLocalCandidates(a.Description, c.candidates, c.gatheringComplete);
    // An assertion ends the whole test, so later cases do not run after a failure here. It has to,
    // since local.value() is read next.
    ASSERT_TRUE(local) << local.error().Message();
    const std::string text = WriteSDP(local.value());
    const std::string golden = ReplaceAll(ReadFixture(c.golden), "a=setup:active", "a=setup:" + c.answerSetup);
    EXPECT_EQ(text, golden) << c.offer << " offered " << c.offerSetup;
    // Our own answer must satisfy what we ask of a remote description.
    EXPECT_FALSE(ValidateRemoteDescription(parse(text))) << c.offer;
  }
}

// With data channels served, the browsers' data-channel sections are
// accepted in the form each offered: RFC 8841 (Chromium) and the older
// DTLS/SCTP with a=sctpmap (aiortc).
TEST(CreateAnswer, AcceptsBrowserDataChannelSectionsAsTheGoldenFilesShow) {
  // Setting SCTP is what makes data-channel sections acceptable. With the plain options() the same
  // Chromium offer has its application section rejected, as another test checks.
  AnswerOptions o = options();
  o.SCTP = SCTPParameters{};
  struct Case {
    const char* offer;
    const char* golden;
    // What the offer's side announced, port first and then the largest message size. It differs
    // from our own values, which are what the golden text holds.
    SCTPParameters wantRemote;
  };
  const Case cases[] = {
      {"chromium_recvonly.sdp", "chromium_recvonly.datachannel.answer.sdp", {5000, 262144}},
      {"aiortc_sendrecv.sdp", "aiortc_sendrecv.datachannel.answer.sdp", {5000, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    const Answer a = answer(ReadFixture(c.offer), o);
    Result<SessionDescription> local = WithLocalCandidates(
        a.Description, {"candidate:2 1 udp 2130706175 10.200.1.1 50000 typ host"}, true);
    ASSERT_TRUE(local) << local.error().Message();
    const std::string text = WriteSDP(local.value());
    EXPECT_EQ(text, ReadFixture(c.golden));
    EXPECT_FALSE(ValidateRemoteDescription(parse(text)));
    // Checked before Media[1] is read, since answer() returns an empty Answer on failure and the
    // index would then be out of range.
    ASSERT_EQ(a.Media.size(), 2u);
    EXPECT_TRUE(a.Media[1].Accepted);
    EXPECT_TRUE(a.Media[1].IsApplication);
    EXPECT_EQ(a.Media[1].RemoteSCTP, c.wantRemote);
  }
}

// Checks both directions of the SCTP negotiation: the offer's port and message limit go into
// RemoteSCTP, with defaults where the offer is silent, while the answer announces our own values.
// The m= line keeps the protocol form that was offered.
TEST(CreateAnswer, HonoursTheOfferedSCTPParameters) {
  const std::string h264 = formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"});
  const Section video{"video 9 UDP/TLS/RTP/SAVPF 102", "v", "a=recvonly\r\n" + h264};
  auto data = [](std::string mline, std::string mid, std::string attributes) {
    return Section{std::move(mline), std::move(mid), std::move(attributes)};
  };
  struct Case {
    const char* name;
    std::vector<Section> sections;
    // One expected m= line per offered section, in offer order. Port 0 marks a rejected section.
    // In the legacy form the last field is a port: the offer's 5002 is answered with our 5000, and
    // 5002 shows up in wantRemote.
    std::vector<std::string> wantMLines;
    std::optional<SCTPParameters> wantRemote;  // of the first data section
  };
  const Case cases[] = {
      {"port and size given",
       {video, data("application 9 UDP/DTLS/SCTP webrtc-datachannel", "d",
                    "a=sctp-port:5001\r\na=max-message-size:1000\r\n")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 9 UDP/DTLS/SCTP webrtc-datachannel"},
       SCTPParameters{5001, 1000}},
      {"defaults: port 5000, 64 KiB",
       {video, data("application 9 UDP/DTLS/SCTP webrtc-datachannel", "d", "")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 9 UDP/DTLS/SCTP webrtc-datachannel"},
       SCTPParameters{5000, 65536}},
      {"no limit",
       {video, data("application 9 UDP/DTLS/SCTP webrtc-datachannel", "d", "a=max-message-size:0\r\n")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 9 UDP/DTLS/SCTP webrtc-datachannel"},
       SCTPParameters{5000, 0}},
      {"TCP form",
       {video, data("application 9 TCP/DTLS/SCTP webrtc-datachannel", "d", "")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 9 TCP/DTLS/SCTP webrtc-datachannel"},
       SCTPParameters{5000, 65536}},
      {"legacy form",
       {video, data("application 9 DTLS/SCTP 5002", "d", "a=sctpmap:5002 webrtc-datachannel 1024\r\n")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 9 DTLS/SCTP 5000"},
       SCTPParameters{5002, 65536}},
      {"another SCTP protocol",
       {video, data("application 9 UDP/DTLS/SCTP bfcp", "d", "")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 0 UDP/DTLS/SCTP bfcp"},
       std::nullopt},
      {"legacy without webrtc-datachannel",
       {video, data("application 9 DTLS/SCTP 5000", "d", "a=sctpmap:5000 other 1024\r\n")},
       {"video 9 UDP/TLS/RTP/SAVPF 102", "application 0 DTLS/SCTP 5000"},
       std::nullopt},
      {"two data sections: one association",
       {data("application 9 UDP/DTLS/SCTP webrtc-datachannel", "d", ""), video,
        data("application 9 UDP/DTLS/SCTP webrtc-datachannel", "e", "")},
       {"application 9 UDP/DTLS/SCTP webrtc-datachannel", "video 9 UDP/TLS/RTP/SAVPF 102",
        "application 0 UDP/DTLS/SCTP webrtc-datachannel"},
       SCTPParameters{5000, 65536}},
  };
  AnswerOptions o = options();
  // The limit of 262144 differs from every limit in the table (1000, 65536 and 0), so a value
  // copied from the offer into the answer would fail the check below.
  o.SCTP = SCTPParameters{5000, 262144};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle;
    // Joins the mids in section order with single spaces, for example "d v e", so every section is
    // in the BUNDLE group and a rejection in this table has another cause.
    for (const Section& s : c.sections) bundle += (bundle.empty() ? "" : " ") + s.mid;
    const Answer a = answer(offerOf(c.sections, bundle), o);
    ASSERT_EQ(a.Description.Media.size(), c.wantMLines.size());
    std::optional<SCTPParameters> remote;
    for (size_t i = 0; i < c.wantMLines.size(); ++i) {
      const MediaDescription& m = a.Description.Media[i];
      std::string mline = m.Kind + " " + std::to_string(m.Port) + " " + m.Protocol;
      for (const auto& f : m.Formats) mline += " " + f;
      EXPECT_EQ(mline, c.wantMLines[i]) << "section " << i;
      if (a.Media[i].IsApplication) {
        EXPECT_EQ(m.MaxMessageSize, 262144u) << "ours, whatever the offer's";
        // Keeps the first value found, so a later application section could not overwrite it. With
        // no section reported as application, remote stays empty and matches the nullopt rows.
        if (!remote) remote = a.Media[i].RemoteSCTP;
      }
    }
    EXPECT_EQ(remote, c.wantRemote);
    // The written text is checked just where a data section was accepted.
    if (c.wantRemote) {
      const std::string text = WriteSDP(a.Description);
      EXPECT_NE(text.find("a=group:BUNDLE"), std::string::npos);
      EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
    }
  }
}

// Each offered section has an entry in Media at the same index, rejected ones too: the data
// section still reports its mid and kind, but has no codec. It is rejected because the default
// options leave SCTP unset.
TEST(CreateAnswer, ReportsWhatWasNegotiatedPerOfferedSection) {
  const Answer a = answer(ReadFixture("chromium_recvonly.sdp"));
  ASSERT_EQ(a.Media.size(), 2u);
  const NegotiatedMedia& video = a.Media[0];
  EXPECT_TRUE(video.Accepted);
  EXPECT_TRUE(video.CarriesTrack);
  EXPECT_EQ(video.Dir, Direction::SendOnly);
  ASSERT_TRUE(video.Codec);
  // The offer's number for the matching H.264 format, not the 96 under which the codec was
  // registered.
  EXPECT_EQ(video.Codec->PayloadType, 106);
  EXPECT_EQ(video.Codec->MimeType, "video/H264");
  EXPECT_EQ(video.Codec->SDPFmtpLine, kOurFmtp);
  EXPECT_EQ(video.Codec->Feedback.size(), 3u);
  // Five extensions survive, and the first three are checked by id and URI. Their ids 4, 5 and 9
  // are the numbers used in the offer.
  ASSERT_EQ(video.Extensions.size(), 5u);
  EXPECT_EQ(video.Extensions[0].ID, 4);
  EXPECT_EQ(video.Extensions[0].URI, kExtensionTransportWideCC);
  EXPECT_EQ(video.Extensions[1].ID, 5);
  EXPECT_EQ(video.Extensions[1].URI, kExtensionPlayoutDelay);
  EXPECT_EQ(video.Extensions[2].ID, 9);
  EXPECT_EQ(video.Extensions[2].URI, kExtensionSDESMID);

  const NegotiatedMedia& data = a.Media[1];
  EXPECT_EQ(data.MID, "1");
  EXPECT_EQ(data.Kind, "application");
  EXPECT_FALSE(data.Accepted);
  EXPECT_FALSE(data.Codec);
}

TEST(CreateAnswer, TakesTheRemoteTransportFromTheSectionItBundlesOn) {
  // aiortc gathers per section; with its data channel section first, the
  // offer's tag is a section we decline, and aiortc moves onto the
  // transport of the first section our answer bundles.
  const std::string aiortc = ReadFixture("aiortc_sendrecv.sdp");
  // The rebuild relies on the fixture having the session lines first, then video, then data up to
  // the end of the text. The pieces are put together as session, data, video, and the group line
  // is swapped so that the data section is also named first there.
  const size_t video = aiortc.find("m=video");
  const size_t data = aiortc.find("m=application");
  const std::string dataFirst = Replace(aiortc.substr(0, video), "a=group:BUNDLE 0 1", "a=group:BUNDLE 1 0") +
                                aiortc.substr(data) + aiortc.substr(video, data - video);
  struct Case {
    const char* name;
    std::string offer;
    // Index and mid are checked apart because they can differ. With the data section moved to the
    // front, the video section sits at index 1 but still has mid "0", and the ICE credentials
    // expected are the same as before the move.
    size_t wantIndex;
    std::string wantMID;
    ICECredentials wantICE;
  };
  const Case cases[] = {
      {"aiortc, video first", aiortc, 0, "0", {"Xk3b", "Zq9rT2mWvB7nLp4sHd8cYe"}},
      {"aiortc, data channel first", dataFirst, 1, "0", {"Xk3b", "Zq9rT2mWvB7nLp4sHd8cYe"}},
      {"Chromium", ReadFixture("chromium_recvonly.sdp"), 0, "0", {"mTbM", "2HcQ6oW0ptuZpnC1oRQ/vXEr"}},
  };
  for (const Case& c : cases) {
    const SessionDescription offer = parse(c.offer);
    // The offer has to pass validation as a remote description first, so a rearrangement that
    // broke the text is reported here and not as a wrong transport.
    ASSERT_FALSE(ValidateRemoteDescription(offer)) << c.name;
    const Answer a = answer(c.offer);
    EXPECT_EQ(a.Remote.MediaIndex, c.wantIndex) << c.name;
    EXPECT_EQ(a.Remote.MID, c.wantMID) << c.name;
    EXPECT_EQ(a.Remote.ICE, c.wantICE) << c.name;
    // This is the role the offer stated, not the one we answer with.
    EXPECT_EQ(a.Remote.Setup, SetupRole::ActPass) << c.name;
    EXPECT_FALSE(a.Remote.Fingerprints.empty()) << c.name;
    // The remote transport and the section on which our description places its own transport must
    // be the same one, or the two ends would pair different sections.
    EXPECT_EQ(a.Description.TransportIndex(), c.wantIndex) << c.name;
  }
}

// Expected order of choice: an equal profile-level-id, then the same profile at another level,
// then a compatible profile, with the earlier format winning among equals. Packetization mode 1
// and a clock rate of 90000 are required throughout. The chosen number is the offer's, while the
// fmtp is ours.
TEST(CreateAnswer, CarriesTheOffersPayloadTypeOfACompatibleH264Format) {
  // Ends in "packetization-mode=" so that each row appends the mode digit and the profile itself.
  const std::string chromiumPM = "level-asymmetry-allowed=1;packetization-mode=";
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    int wantPT;  // -1: the section is rejected
  };
  // A profile-level-id is three hex bytes: profile, constraint flags, level. Both 42e01f and
  // 42c015 have flag 0x40 set and so are the same profile at different levels, while 42001f lacks
  // it. That is why 42c015 on 102 beats the earlier 42001f on 100. Hex case does not count: 42E01F
  // equals our 42e01f.
  const Case cases[] = {
      {"Chromium order: exact match on 106",
       {"96 VP8/90000", "102 H264/90000 " + chromiumPM + "1;profile-level-id=42001f",
        "104 H264/90000 " + chromiumPM + "0;profile-level-id=42001f",
        "106 H264/90000 " + chromiumPM + "1;profile-level-id=42e01f",
        "108 H264/90000 " + chromiumPM + "0;profile-level-id=42e01f"},
       106},
      {"exact match on 108, mode 0 on 106",
       {"96 VP8/90000", "106 H264/90000 " + chromiumPM + "0;profile-level-id=42e01f",
        "108 H264/90000 " + chromiumPM + "1;profile-level-id=42e01f"},
       108},
      {"only Baseline 42001f in mode 1",
       {"96 VP8/90000", "100 H264/90000 " + chromiumPM + "1;profile-level-id=42001f"},
       100},
      {"only mode 0",
       {"96 VP8/90000", "104 H264/90000 " + chromiumPM + "0;profile-level-id=42001f",
        "108 H264/90000 " + chromiumPM + "0;profile-level-id=42e01f"},
       -1},
      {"only Main and High",
       {"127 H264/90000 " + chromiumPM + "1;profile-level-id=4d001f",
        "112 H264/90000 " + chromiumPM + "1;profile-level-id=64001f"},
       -1},
      {"no H.264 at all", {"96 VP8/90000", "98 VP9/90000 profile-id=0", "45 AV1/90000"}, -1},
      {"H.264 at another clock rate", {"100 H264/8000 " + chromiumPM + "1;profile-level-id=42e01f"}, -1},
      {"exact profile-level-id beats an earlier one of the same profile",
       {"100 H264/90000 packetization-mode=1;profile-level-id=42e00a",
        "102 H264/90000 packetization-mode=1;profile-level-id=42E01F"},
       102},
      {"the same profile beats an earlier compatible one",
       {"100 H264/90000 packetization-mode=1;profile-level-id=42001f",
        "102 H264/90000 packetization-mode=1;profile-level-id=42c015"},
       102},
      {"no profile-level-id: Baseline level 1", {"99 H264/90000 packetization-mode=1"}, 99},
      {"malformed profile-level-id is skipped",
       {"100 H264/90000 packetization-mode=1;profile-level-id=zzzzzz",
        "101 H264/90000 packetization-mode=1;profile-level-id=42001f"},
       101},
      {"the offer's 96 when it is H.264", {"96 H264/90000 " + chromiumPM + "1;profile-level-id=42e01f"}, 96},
      {"lower-case encoding name", {"35 h264/90000 " + chromiumPM + "1;profile-level-id=42e01f"}, 35},
  };
  for (const Case& c : cases) {
    const std::string offer = offerOf(
        {{"video 9 UDP/TLS/RTP/SAVPF" + mlineFormats(c.offered), "0", "a=recvonly\r\n" + formats(c.offered)}}, "0");
    const Answer a = answer(offer);
    ASSERT_EQ(a.Description.Media.size(), 1u) << c.name;
    const MediaDescription& m = a.Description.Media[0];
    // The sole section is rejected, so the answer has nothing to bundle and its group must be gone
    // too. The format checks after this are skipped, since there is no chosen payload type to
    // compare.
    if (c.wantPT < 0) {
      EXPECT_EQ(m.Port, 0) << c.name;
      EXPECT_FALSE(a.Media[0].Accepted) << c.name;
      EXPECT_TRUE(a.Description.Groups.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(m.Port, 9) << c.name;
    // Exactly one format is answered, however many the offer listed: five offered formats in the
    // first row become just "106".
    EXPECT_EQ(m.Formats, std::vector<std::string>{std::to_string(c.wantPT)}) << c.name;
    ASSERT_EQ(m.RTPFormats.size(), 1u) << c.name;
    EXPECT_EQ(m.RTPFormats[0].PayloadType, c.wantPT) << c.name;
    EXPECT_EQ(m.RTPFormats[0].EncodingName, "H264") << c.name;
    // Ours even where the match was looser, so an offered 42001f is answered with 42e01f.
    EXPECT_EQ(m.RTPFormats[0].Fmtp, kOurFmtp) << c.name;
  }
}

// The track goes where the viewer receives; what the viewer sends is taken.
TEST(CreateAnswer, SendsTheTrackOnlyWhereTheViewerReceives) {
  const std::vector<std::string> h264 = {"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"};
  struct Case {
    std::string direction;  // attribute line, "" for none (sendrecv)
    bool withTrack;
    // The answer's direction mirrors the offer's and then loses sending if there is no track. So
    // sendrecv without a track gives recvonly, and recvonly without one gives inactive, because
    // nothing is left in either direction.
    Direction want;
  };
  const Case cases[] = {
      {"a=recvonly\r\n", true, Direction::SendOnly},
      {"a=sendrecv\r\n", true, Direction::SendRecv},
      {"", true, Direction::SendRecv},
      {"a=sendonly\r\n", true, Direction::RecvOnly},
      {"a=inactive\r\n", true, Direction::Inactive},
      {"a=recvonly\r\n", false, Direction::Inactive},
      {"a=sendrecv\r\n", false, Direction::RecvOnly},
  };
  for (const Case& c : cases) {
    const std::string offer = offerOf({{"video 9 UDP/TLS/RTP/SAVPF 102", "v", c.direction + formats(h264)}}, "v");
    const Answer a = answer(offer, options(c.withTrack));
    const MediaDescription& m = a.Description.Media[0];
    const std::string name = c.direction + (c.withTrack ? " with track" : " without track");
    EXPECT_EQ(m.Dir, c.want) << name;
    // Everything that names the track (the CarriesTrack flag, the msid, the SSRC lines and the
    // session's msid-semantic) has to appear or vanish together, so one condition decides them
    // all.
    const bool sends = c.want == Direction::SendOnly || c.want == Direction::SendRecv;
    EXPECT_EQ(a.Media[0].CarriesTrack, sends) << name;
    if (sends) {
      // The stream id comes first here, although options() lists the track id first.
      EXPECT_EQ(m.MSIDs, (std::vector<MSID>{{"screen", "video"}})) << name;
      EXPECT_EQ(m.SSRCs, (std::vector<SSRCAttribute>{{2882400001u, "cname", "tavrin-cname"},
                                                     {2882400001u, "msid", "screen video"}}))
          << name;
      EXPECT_EQ(a.Description.MSIDSemantic, "WMS screen") << name;
    } else {
      EXPECT_TRUE(m.MSIDs.empty()) << name;
      EXPECT_TRUE(m.SSRCs.empty()) << name;
      EXPECT_FALSE(a.Description.MSIDSemantic) << name;
    }
  }
}

// Rejected sections keep their place in the answer, since sections are matched by position, but
// get port 0 and drop out of the BUNDLE group. Without an offered group just one section can be
// served. The default options serve no data channels, so data is rejected here.
TEST(CreateAnswer, RejectsWhatItCannotServeAndBundlesTheRest) {
  const std::string h264 = formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"});
  const Section video{"video 9 UDP/TLS/RTP/SAVPF 102", "v0", "a=recvonly\r\n" + h264};
  const Section video2{"video 9 UDP/TLS/RTP/SAVPF 102", "v1", "a=recvonly\r\n" + h264};
  // Offers two formats, of which the rejected answer line repeats the first, 111. No audio codec
  // is accepted in this table.
  const Section audio{"audio 9 UDP/TLS/RTP/SAVPF 111 0", "a0",
                      "a=recvonly\r\n" + formats({"111 opus/48000/2", "0 PCMU/8000"})};
  const Section data{"application 9 UDP/DTLS/SCTP webrtc-datachannel", "d0", "a=sctp-port:5000\r\n"};
  const Section vp8{"video 9 UDP/TLS/RTP/SAVPF 96", "v2", "a=recvonly\r\n" + formats({"96 VP8/90000"})};
  const Section disabled{"video 0 UDP/TLS/RTP/SAVPF 102", "v3", "a=recvonly\r\n" + h264};
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::string bundle;
    std::vector<std::string> wantMLines;
    std::string wantGroup;  // "" for none
    // One entry per section, in m= line order. The track goes to the first accepted video section
    // in that order, even when the BUNDLE group names the other one first: with "v1 v0" it still
    // goes to v0.
    std::vector<bool> wantTrack;
  };
  const Case cases[] = {
      {"audio, video and data",
       {audio, video, data},
       "a0 v0 d0",
       {"audio 0 UDP/TLS/RTP/SAVPF 111", "video 9 UDP/TLS/RTP/SAVPF 102",
        "application 0 UDP/DTLS/SCTP webrtc-datachannel"},
       "v0",
       {false, true, false}},
      {"two video sections: the track goes to the first",
       {video, video2},
       "v0 v1",
       {"video 9 UDP/TLS/RTP/SAVPF 102", "video 9 UDP/TLS/RTP/SAVPF 102"},
       "v0 v1",
       {true, false}},
      {"BUNDLE order decides the tagged section",
       {video, video2},
       "v1 v0",
       {"video 9 UDP/TLS/RTP/SAVPF 102", "video 9 UDP/TLS/RTP/SAVPF 102"},
       "v1 v0",
       {true, false}},
      {"a section outside the BUNDLE group",
       {video, video2},
       "v0",
       {"video 9 UDP/TLS/RTP/SAVPF 102", "video 0 UDP/TLS/RTP/SAVPF 102"},
       "v0",
       {true, false}},
      {"no BUNDLE: only the first usable section",
       {vp8, video, video2},
       "",
       {"video 0 UDP/TLS/RTP/SAVPF 96", "video 9 UDP/TLS/RTP/SAVPF 102", "video 0 UDP/TLS/RTP/SAVPF 102"},
       "",
       {false, true, false}},
      {"a disabled offered section stays disabled",
       {disabled, video},
       "v0",
       {"video 0 UDP/TLS/RTP/SAVPF 102", "video 9 UDP/TLS/RTP/SAVPF 102"},
       "v0",
       {false, true}},
      {"nothing to serve",
       {vp8, data},
       "v2 d0",
       {"video 0 UDP/TLS/RTP/SAVPF 96", "application 0 UDP/DTLS/SCTP webrtc-datachannel"},
       "",
       {false, false}},
  };
  for (const Case& c : cases) {
    const Answer a = answer(offerOf(c.sections, c.bundle));
    ASSERT_EQ(a.Description.Media.size(), c.wantMLines.size()) << c.name;
    for (size_t i = 0; i < c.wantMLines.size(); ++i) {
      const MediaDescription& m = a.Description.Media[i];
      std::string mline = m.Kind + " " + std::to_string(m.Port) + " " + m.Protocol;
      for (const auto& f : m.Formats) mline += " " + f;
      EXPECT_EQ(mline, c.wantMLines[i]) << c.name << ", section " << i;
      // The mid has to survive a rejection too, so it is checked for both outcomes.
      EXPECT_EQ(m.MID, c.sections[i].mid) << c.name << ", section " << i;
      EXPECT_EQ(a.Media[i].CarriesTrack, c.wantTrack[i]) << c.name << ", section " << i;
      if (m.Port == 0) {
        // A rejected section carries no media attributes, but still names
        // our transport (offerers such as aiortc check it on every section).
        EXPECT_TRUE(!m.Dir && m.RTPFormats.empty() && m.Candidates.empty()) << c.name << ", section " << i;
        EXPECT_FALSE(m.ICE.Empty() || m.Fingerprints.empty()) << c.name << ", section " << i;
      }
    }
    const Group* group = a.Description.BundleGroup();
    std::string gotGroup;
    // A missing group gives a null pointer, which turns into the empty string used in the table
    // for "no group".
    if (group != nullptr) {
      for (const auto& mid : group->MIDs) gotGroup += (gotGroup.empty() ? "" : " ") + mid;
    }
    EXPECT_EQ(gotGroup, c.wantGroup) << c.name;
  }
}

TEST(CreateAnswer, KeepsRegisteredHeaderExtensionsWithTheOffersIDs) {
  const std::string h264 = formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"});
  // The first extension is not registered and must disappear. The second is offered as recvonly
  // and answered as sendonly, seen from our side. The third states no direction and gets none in
  // the answer. Ids 7 and 12 are kept as offered, without renumbering to close the gap.
  const std::string extmaps =
      "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:7/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:12 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  const Answer a = answer(offerOf({{"video 9 UDP/TLS/RTP/SAVPF 102", "0", extmaps + h264}}, "0"));
  EXPECT_EQ(a.Description.Media[0].Extensions,
            (std::vector<ExtMap>{{7, Direction::SendOnly, std::string(kExtensionSDESMID), ""},
                                 {12, std::nullopt, std::string(kExtensionTransportWideCC), ""}}));

  // Without the default set nothing is registered, so nothing is kept, and
  // the codec advertises no feedback.
  CodecRegistry bare;
  ASSERT_FALSE(bare.RegisterCodec({"video/H264", 90000, 0, kOurFmtp, {}, 96}, RTPCodecType::Video));
  Result<Answer> plain =
      CreateAnswer(parse(offerOf({{"video 9 UDP/TLS/RTP/SAVPF 102", "0", extmaps + h264}}, "0")), bare, options());
  // Asserted because plain is dereferenced next.
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Description.Media[0].Extensions.empty());
  EXPECT_TRUE(plain->Description.Media[0].RTPFormats[0].Feedback.empty());
}

// Playout delay is answered under the offer's id, among the other lines
// and without changing them, and only when offered.
TEST(CreateAnswer, AnswersPlayoutDelayUnderTheOffersIDOnlyWhenOffered) {
  const std::string h264 = formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"});
  const std::string others =
      "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  // The same lines as offered, less abs-send-time, which is not among the registered extensions.
  const std::string answeredOthers =
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  const std::string playout = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    const char* name;
    std::string extmaps;  // the offer's
    std::string want;     // our answer's
  };
  // The middle row inserts the line in front of id 9 in both the offer and the expected answer, so
  // the order of the lines is checked as well. In the last row the offer puts it at the end, and
  // so must the answer.
  const Case cases[] = {
      {"not offered", others, answeredOthers},
      {"between the others", Replace(others, "a=extmap:9", "a=extmap:5 " + playout + "\r\na=extmap:9"),
       Replace(answeredOthers, "a=extmap:9", "a=extmap:5 " + playout + "\r\na=extmap:9")},
      {"the last one-byte id", others + "a=extmap:14 " + playout + "\r\n",
       answeredOthers + "a=extmap:14 " + playout + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = answer(offerOf({{"video 9 UDP/TLS/RTP/SAVPF 102", "0", c.extmaps + h264}}, "0"));
    const std::string text = WriteSDP(a.Description);
    std::string extmaps;
    // Collects the extmap lines of the answer in the order written. Each piece includes its CRLF,
    // so the joined text compares directly with want, and the next search starts behind it so that
    // no line is taken twice.
    for (size_t pos = text.find("a=extmap:"); pos != std::string::npos; pos = text.find("a=extmap:", pos)) {
      const size_t end = text.find("\r\n", pos) + 2;
      extmaps += text.substr(pos, end - pos);
      pos = end;
    }
    EXPECT_EQ(extmaps, c.want);
  }
}

TEST(CreateAnswer, TakesTheDTLSRoleTheOfferLeaves) {
  const std::string minimal = ReadFixture("minimal.sdp");
  struct Case {
    // Replaces the fixture's actpass line; an empty string removes the line, which tests the
    // default role.
    std::string setupLine;
    std::optional<SetupRole> forced;  // AnswerOptions::Setup
    // Read just when an answer was produced, so it has no effect in rows that expect an error. A
    // nonempty wantError means CreateAnswer must fail with exactly that message.
    SetupRole want;
    std::string wantError;
  };
  const Case cases[] = {
      // Chosen from the offer.
      {"a=setup:actpass\r\n", std::nullopt, SetupRole::Active, ""},
      {"a=setup:passive\r\n", std::nullopt, SetupRole::Active, ""},
      {"a=setup:active\r\n", std::nullopt, SetupRole::Passive, ""},
      {"", std::nullopt, SetupRole::Passive, ""},  // RFC 4145: absent means active
      {"a=setup:holdconn\r\n", std::nullopt, SetupRole::Active, "cannot answer DTLS setup role holdconn"},
      // Forced by the caller.
      {"a=setup:actpass\r\n", SetupRole::Active, SetupRole::Active, ""},
      {"a=setup:passive\r\n", SetupRole::Active, SetupRole::Active, ""},
      {"a=setup:active\r\n", SetupRole::Active, SetupRole::Active, "cannot answer DTLS setup role active with active"},
      {"", SetupRole::Active, SetupRole::Active, "cannot answer DTLS setup role active (default) with active"},
      {"a=setup:active\r\n", SetupRole::Passive, SetupRole::Passive, ""},
  };
  for (const Case& c : cases) {
    AnswerOptions o = options();
    o.Setup = c.forced;
    // Calls CreateAnswer directly, because answer() would count the expected errors as failures.
    // The offer itself must still parse, holdconn included.
    Result<Answer> a = CreateAnswer(parse(Replace(minimal, "a=setup:actpass\r\n", c.setupLine)), sessionCodecs(), o);
    EXPECT_EQ(a ? "" : a.error().Message(), c.wantError) << c.setupLine;
    if (a) {
      // The role is reported on the answer and written into the section, and the two must agree,
      // since one drives our DTLS side and the other is what the peer reads.
      EXPECT_EQ(a->Setup, c.want) << c.setupLine;
      EXPECT_EQ(a->Description.Media[0].Setup, c.want) << c.setupLine;
    }
  }
}

TEST(CreateAnswer, AcceptsTheSelfTestOffer) {
  const Answer a = answer(ReadFixture("minimal.sdp"));
  ASSERT_EQ(a.Media.size(), 1u);
  EXPECT_TRUE(a.Media[0].Accepted);
  EXPECT_EQ(a.Media[0].Codec->PayloadType, 96);
  EXPECT_EQ(a.Media[0].Dir, Direction::SendRecv);  // the offer is sendrecv
  EXPECT_TRUE(a.Description.Media[0].RTCPMux);
}

// The data section at index 0 is rejected, so v0 at index 1 leads the answer's group and carries
// the transport, although the offer named "d" first. Candidates and the default address must land
// there, and v1 shares it.
TEST(WithLocalCandidates, PutsCandidatesAndTheDefaultIntoTheTransportSection) {
  const Answer a = answer(offerOf({{"application 9 UDP/DTLS/SCTP webrtc-datachannel", "d", "a=sctp-port:5000\r\n"},
                                   {"video 9 UDP/TLS/RTP/SAVPF 102", "v0",
                                    formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"})},
                                   {"video 9 UDP/TLS/RTP/SAVPF 102", "v1",
                                    formats({"102 H264/90000 packetization-mode=1;profile-level-id=42e01f"})}},
                                  "d v0 v1"));
  const std::string host4 = "candidate:1 1 udp 2130706431 10.0.0.5 50000 typ host";
  // Its priority is 256 above that of host4 (2130706687 against 2130706431), so the row expecting
  // host4 shows that address family outranks priority when the default is chosen.
  const std::string host6 = "candidate:2 1 udp 2130706687 2001:db8::5 50001 typ host";
  const std::string host4b = "candidate:3 1 udp 2130706175 10.0.0.6 50002 typ host";
  // Has the lowest priority of the UDP candidates here and is still expected as the default, so
  // the candidate type outranks priority as well. Priority decides between host4 and host4b, which
  // are equal in type and family.
  const std::string srflx = "candidate:4 1 udp 1694498815 203.0.113.9 61000 typ srflx raddr 10.0.0.5 rport 50000";
  const std::string tcp = "candidate:5 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active";
  const std::string rtcp = "candidate:6 2 udp 2130706430 192.0.2.77 50003 typ host";
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string wantAddress;
    uint16_t wantPort;
  };
  const Case cases[] = {
      {"none yet", {}, "IN IP4 0.0.0.0", 9},
      {"one host", {host4}, "IN IP4 10.0.0.5", 50000},
      {"IPv4 before IPv6", {host6, host4}, "IN IP4 10.0.0.5", 50000},
      {"only IPv6", {host6}, "IN IP6 2001:db8::5", 50001},
      {"higher priority host", {host4b, host4}, "IN IP4 10.0.0.5", 50000},
      {"server-reflexive before host", {host4, srflx, host6}, "IN IP4 203.0.113.9", 61000},
      {"never TCP or component 2", {tcp, rtcp}, "IN IP4 0.0.0.0", 9},
      {"with an a= prefix", {"a=" + host4}, "IN IP4 10.0.0.5", 50000},
  };
  for (const Case& c : cases) {
    // The end mark follows this flag alone, so it is expected even with an empty candidate list,
    // and is absent from a full one while gathering goes on.
    for (const bool complete : {false, true}) {
      // Starts from the same constant description each time, so candidates do not pile up from one
      // run to the next and the count below can equal the size of the input.
      Result<SessionDescription> local = WithLocalCandidates(a.Description, c.candidates, complete);
      ASSERT_TRUE(local) << c.name << ": " << local.error().Message();
      const MediaDescription& t = local->Media[1];  // v0 tags the answer's BUNDLE group
      EXPECT_EQ(t.Conn->NetType + " " + t.Conn->AddrType + " " + t.Conn->Address, c.wantAddress) << c.name;
      EXPECT_EQ(t.Port, c.wantPort) << c.name;
      EXPECT_EQ(t.Candidates.size(), c.candidates.size()) << c.name;
      if (!c.candidates.empty()) {
        // A given "a=" prefix has to be removed, otherwise the written line would carry it twice.
        EXPECT_TRUE(t.Candidates.back().starts_with("candidate:")) << c.name;
      }
      EXPECT_EQ(t.EndOfCandidates, complete) << c.name;
      // The bundled section shares the transport and lists nothing.
      EXPECT_TRUE(local->Media[2].Candidates.empty()) << c.name;
      // Port 9 keeps the bundled section accepted without an address of its own; 0 would mean
      // rejected.
      EXPECT_EQ(local->Media[2].Port, 9) << c.name;
      EXPECT_FALSE(local->Media[2].EndOfCandidates) << c.name;
    }
  }
}

TEST(WithLocalCandidates, RefusesCandidateTextItCannotRead) {
  const Answer a = answer(ReadFixture("minimal.sdp"));
  // One fault per text: fields missing after the transport, another word where "typ" belongs, a
  // port that is not a number, and no "candidate:" in front.
  for (const std::string bad : {"candidate:1 1 udp", "candidate:1 1 udp 1 10.0.0.1 50000 host host",
                                "candidate:1 1 udp 1 10.0.0.1 port typ host", "1 1 udp 1 10.0.0.1 5 typ host"}) {
    Result<SessionDescription> local = WithLocalCandidates(a.Description, {bad}, false);
    EXPECT_FALSE(local) << bad;
    if (!local) {
      // Just the start of the message is fixed, so what follows it may change without breaking the
      // test.
      EXPECT_TRUE(local.error().Message().starts_with("malformed local candidate")) << bad;
    }
  }
}

}  // namespace
}  // namespace tavrin::rtc::sdp
