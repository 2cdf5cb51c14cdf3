#include "rtc/ice/ICEServerURL.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::ice {
namespace {

TEST(ICEServerURL, ParsesValidForms) {
  struct Case {
    const char* url;
    ICEServerScheme scheme;
    const char* host;
    uint16_t port;
    ICEServerTransport transport;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", ICEServerScheme::STUN, "stun.example.org", 19302, ICEServerTransport::UDP},
      {"stun:stun.example.org", ICEServerScheme::STUN, "stun.example.org", 3478, ICEServerTransport::UDP},
      {"STUN:192.0.2.1:3479", ICEServerScheme::STUN, "192.0.2.1", 3479, ICEServerTransport::UDP},
      {"stun:[2001:db8::1]:19302", ICEServerScheme::STUN, "2001:db8::1", 19302, ICEServerTransport::UDP},
      {"stun:[2001:db8::1]", ICEServerScheme::STUN, "2001:db8::1", 3478, ICEServerTransport::UDP},
      {"stuns:stun.example.org", ICEServerScheme::STUNS, "stun.example.org", 5349, ICEServerTransport::UDP},
      {"turn:turn.example.org?transport=udp", ICEServerScheme::TURN, "turn.example.org", 3478, ICEServerTransport::UDP},
      {"turn:turn.example.org:443?transport=tcp", ICEServerScheme::TURN, "turn.example.org", 443,
       ICEServerTransport::TCP},
      {"turns:turn.example.org", ICEServerScheme::TURNS, "turn.example.org", 5349, ICEServerTransport::TCP},
  };
  for (const Case& c : cases) {
    auto u = ICEServerURL::Parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
    EXPECT_EQ(ICEServerURL::Parse(u->ToString()).value(), u.value()) << c.url;
  }
  EXPECT_TRUE(ICEServerURL::Parse("turn:x").value().IsTURN());
  EXPECT_TRUE(ICEServerURL::Parse("stuns:x").value().IsSecure());
}

TEST(ICEServerURL, RejectsUnparsable) {
  const char* cases[] = {
      "",                              // nothing
      "stun.example.org:3478",         // scheme missing (host taken as scheme)
      "http://stun.example.org",       // scheme
      "stun://stun.example.org:3478",  // authority form
      "stun:",                         // no host
      "stun:host:",                    // empty port
      "stun:host:0",                   // port 0
      "stun:host:65536",               // port range
      "stun:host:12ab",                // port digits
      "stun:ho st",                    // host characters
      "stun:[2001:db8::1",             // bracket
      "stun:[2001:db8::1]x",           // junk after bracket
      "stun:host?transport=udp",       // query on STUN
      "turn:host?transport=sctp",      // transport
  };
  for (const char* url : cases) {
    auto u = ICEServerURL::Parse(url);
    EXPECT_FALSE(u.ok()) << url;
  }
  EXPECT_EQ(ICEServerURL::Parse("stun:host:0").error().Message(), "invalid ICE server URL \"stun:host:0\": bad port");
}

}  // namespace
}  // namespace tavrin::rtc::ice
