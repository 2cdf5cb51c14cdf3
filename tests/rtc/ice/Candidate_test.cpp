#include "rtc/ice/Candidate.h"

#include <gtest/gtest.h>

#include "rtc/ice/ICECandidateInit.h"

namespace tavrin::rtc::ice {
namespace {

struct RoundTrip {
  const char* name;
  const char* text;
  CandidateType type;
  const char* address;  // IP string of SocketAddress(), or "" when a name
  uint16_t port;
  const char* related;  // "" when absent
};

class CandidateRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CandidateRoundTrip, ParsesAndPrintsTheSameText) {
  const RoundTrip& rt = GetParam();
  auto c = Candidate::Parse(rt.text);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->ToString(), rt.text);
  EXPECT_EQ(c->type, rt.type);
  EXPECT_EQ(c->port, rt.port);
  if (*rt.address != '\0') {
    ASSERT_TRUE(c->SocketAddress());
    EXPECT_EQ(c->SocketAddress()->IPString(), rt.address);
  } else {
    EXPECT_FALSE(c->SocketAddress());
  }
  EXPECT_EQ(c->relatedAddress, rt.related);
  // Parsing the printed form gives the same candidate.
  EXPECT_EQ(Candidate::Parse(c->ToString()).value(), c.value());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CandidateRoundTrip,
    testing::Values(
        RoundTrip{"host", "candidate:842163049 1 udp 2130706431 192.0.2.1 54400 typ host", CandidateType::Host,
                  "192.0.2.1", 54400, ""},
        RoundTrip{"srflx",
                  "candidate:3471623853 1 udp 1686052607 203.0.113.7 61665 typ srflx raddr 10.0.1.1 rport 54400",
                  CandidateType::ServerReflexive, "203.0.113.7", 61665, "10.0.1.1"},
        RoundTrip{"prflx", "candidate:1 1 UDP 1862270975 198.51.100.9 5000 typ prflx", CandidateType::PeerReflexive,
                  "198.51.100.9", 5000, ""},
        RoundTrip{"relay", "candidate:9 1 udp 16777215 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 61665",
                  CandidateType::Relay, "198.51.100.1", 3478, "203.0.113.7"},
        RoundTrip{"ipv6", "candidate:2999745851 1 udp 2122262783 2001:db8::1 57121 typ host generation 0",
                  CandidateType::Host, "2001:db8::1", 57121, ""},
        RoundTrip{"chromium",
                  "candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 ufrag EsAw "
                  "network-id 1 network-cost 10",
                  CandidateType::Host, "192.168.0.196", 46243, ""},
        RoundTrip{"chromium srflx hidden raddr",
                  "candidate:3195546405 1 udp 1686052607 203.0.113.7 52734 typ srflx raddr 0.0.0.0 rport 0 "
                  "generation 0 ufrag EsAw network-id 1",
                  CandidateType::ServerReflexive, "203.0.113.7", 52734, "0.0.0.0"},
        RoundTrip{"chromium mdns",
                  "candidate:1 1 udp 2113937151 4b6e6d2c-1f0d-4ca2-9e6e-8d3a9b1f0c11.local 54400 typ host "
                  "generation 0 ufrag EsAw network-cost 999",
                  CandidateType::Host, "", 54400, ""},
        RoundTrip{"tcp", "candidate:4 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active generation 0",
                  CandidateType::Host, "192.0.2.1", 9, ""}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

TEST(Candidate, AcceptsSDPLineFormAndReadsExtensions) {
  auto c = Candidate::Parse("a=candidate:1 1 udp 2130706431 192.0.2.1 54400 typ host ufrag EsAw network-id 3\r\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->ToString(), "candidate:1 1 udp 2130706431 192.0.2.1 54400 typ host ufrag EsAw network-id 3");
  EXPECT_EQ(c->Extension("ufrag"), "EsAw");
  EXPECT_EQ(c->Extension("network-id"), "3");
  EXPECT_EQ(c->Extension("generation"), std::nullopt);
  EXPECT_TRUE(c->IsUDP());
  EXPECT_FALSE(c->IsMDNS());
}

TEST(Candidate, MDNSAndTransportChecks) {
  EXPECT_TRUE(Candidate::Parse("candidate:1 1 udp 1 abc.LOCAL 1 typ host")->IsMDNS());
  EXPECT_FALSE(Candidate::Parse("candidate:1 1 udp 1 local 1 typ host")->IsMDNS());
  EXPECT_FALSE(Candidate::Parse("candidate:1 1 tcp 1 192.0.2.1 1 typ host")->IsUDP());
  EXPECT_TRUE(Candidate::Parse("candidate:1 1 UDP 1 192.0.2.1 1 typ host")->IsUDP());
}

TEST(Candidate, RejectsMalformedText) {
  const char* cases[] = {
      "candidate:1 1 udp 2130706431 192.0.2.1 54400 typ",           // too few fields
      "candidate:1 0 udp 2130706431 192.0.2.1 54400 typ host",      // component 0
      "candidate:1 1 udp x 192.0.2.1 54400 typ host",               // priority
      "candidate:1 1 udp 4294967296 192.0.2.1 54400 typ host",      // priority beyond 32 bits
      "candidate:1 1 udp 1 192.0.2.1 70000 typ host",               // port
      "candidate:1 1 udp 1 192.0.2.1 1 type host",                  // no typ
      "candidate:1 1 udp 1 192.0.2.1 1 typ nat",                    // type
      "candidate:1 1 udp 1 192.0.2.1 1 typ srflx raddr",            // raddr without value
      "candidate:1 1 udp 1 192.0.2.1 1 typ srflx raddr 1.2.3.4 rport x",
      "candidate:f-1 1 udp 1 192.0.2.1 1 typ host",                 // foundation characters
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(Candidate::Parse(text).ok()) << text;
}

// A viewer's candidate can be as long as a service message; the error that
// is logged for it shows its start only.
TEST(Candidate, ErrorShowsTheStartOfALongCandidate) {
  const std::string text = "candidate:1 1 udp 1 " + std::string(100'000, 'a');
  Result<Candidate> c = Candidate::Parse(text);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "invalid ICE candidate \"" + text.substr(0, 80) + "\": too few fields");
}

TEST(Candidate, PriorityFormula) {
  struct Case {
    CandidateType type;
    uint16_t localPreference;
    uint32_t want;
  };
  const Case cases[] = {
      {CandidateType::Host, 65535, 2130706431},
      {CandidateType::PeerReflexive, 65535, 1862270975},
      {CandidateType::ServerReflexive, 65535, 1694498815},
      {CandidateType::Relay, 0, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(CandidatePriority(c.type, c.localPreference), c.want);
}

TEST(ICECandidateInit, BothWays) {
  const auto c = Candidate::Parse("candidate:1 1 udp 2130706431 192.0.2.1 54400 typ host").value();
  const ICECandidateInit init = ToCandidateInit(c, "0", 0, "EsAw");
  EXPECT_EQ(init.candidate, "candidate:1 1 udp 2130706431 192.0.2.1 54400 typ host");
  EXPECT_EQ(init.sdpMid, "0");
  EXPECT_EQ(init.sdpMLineIndex, 0);
  EXPECT_EQ(init.usernameFragment, "EsAw");
  auto back = FromCandidateInit(init);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), c);

  // End of candidates, and an init tied to no media section.
  auto end = FromCandidateInit(ICECandidateInit{"", "0", std::nullopt, std::nullopt});
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
  EXPECT_FALSE(FromCandidateInit(ICECandidateInit{init.candidate, std::nullopt, std::nullopt, std::nullopt}).ok());
  EXPECT_FALSE(FromCandidateInit(ICECandidateInit{"candidate:garbage", "0", 0, std::nullopt}).ok());
}

}  // namespace
}  // namespace tavrin::rtc::ice
