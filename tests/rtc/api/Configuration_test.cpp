#include "rtc/api/Configuration.h"

#include <gtest/gtest.h>

namespace tavrin::rtc {
namespace {

TEST(ValidateConfiguration, ChecksEveryURLAndTURNCredentials) {
  struct Case {
    const char* name;
    std::vector<ICEServer> servers;
    std::string wantError;  // "" for success
  };
  const Case cases[] = {
      {"no servers", {}, ""},
      {"three public STUN servers",
       {{{"stun:stun.example.org:19302"}, "", ""},
        {{"stun:stun1.example.org:19302"}, "", ""},
        {{"stun:stun2.example.org:19302"}, "", ""}},
       ""},
      {"STUN server with a credential but no user name", {{{"stun:198.51.100.7"}, "", "secret"}}, ""},
      {"TURN over UDP and TCP with credentials",
       {{{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp"}, "user", "pw"}},
       ""},
      {"IPv6 STUN server", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, ""},
      {"TURN without anything",
       {{{"turn:turn.example.org"}, "", ""}},
       "TURN server \"turn:turn.example.org\" requires a username and credential"},
      {"TURNS with user name only",
       {{{"turns:turn.example.org:443?transport=tcp"}, "user", ""}},
       "TURN server \"turns:turn.example.org:443?transport=tcp\" requires a username and credential"},
      {"TURN with credential only",
       {{{"turn:turn.example.org"}, "", "pw"}},
       "TURN server \"turn:turn.example.org\" requires a username and credential"},
      {"second URL of a server is bad",
       {{{"stun:ok.example.org", "stun:bad host"}, "", ""}},
       "invalid ICE server URL \"stun:bad host\": bad host"},
      {"second server is bad",
       {{{"stun:ok.example.org"}, "", ""}, {{"http://example.org"}, "", ""}},
       "invalid ICE server URL \"http://example.org\": unknown scheme"},
      {"TURN port out of range",
       {{{"turn:turn.example.org:70000"}, "user", "pw"}},
       "invalid ICE server URL \"turn:turn.example.org:70000\": bad port"},
      {"server without URLs", {{{}, "user", "pw"}}, "ICE server 0 has no URLs"},
  };
  for (const Case& c : cases) {
    const Error err = ValidateConfiguration(Configuration{c.servers});
    EXPECT_EQ(err ? err.Message() : "", c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::rtc
