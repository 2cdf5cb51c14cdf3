/*
 * Checks the address type through its text form, its classification and its conversion to and from
 * sockaddr. The first two tests walk tables of literals, and the third sends each address through
 * a sockaddr_storage and back. The rule they share is that an IPv4 address keeps its identity in
 * the IPv6-mapped form, whether that form comes from text or from a socket address.
 */
#include "rtc/net/SocketAddress.h"

#include <gtest/gtest.h>

#include "SystemSockets.h"  // this platform's, from rtc/net

namespace tavrin::rtc::net {
namespace {

TEST(SocketAddress, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: must not parse
    Family family;
  };
  const Case cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478", Family::IPv4},
      {"[2001:db8::1]:19302", "[2001:db8::1]:19302", Family::IPv6},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1:80", Family::IPv4},  // mapped folds to IPv4
      {"[2001:0db8:0:0::1]:1", "[2001:db8::1]:1", Family::IPv6},
      {"192.0.2.1", nullptr, Family::IPv4},
      {"192.0.2.1:", nullptr, Family::IPv4},
      {"192.0.2.1:65536", nullptr, Family::IPv4},
      {"2001:db8::1:80", nullptr, Family::IPv6},  // IPv6 needs brackets
      {"[2001:db8::1]80", nullptr, Family::IPv6},
      {"host.example:80", nullptr, Family::IPv4},
      {"256.0.0.1:80", nullptr, Family::IPv4},
  };
  for (const Case& c : cases) {
    auto a = SocketAddress::Parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(a.ok()) << c.text;
      // A rejected text has no value to look at, so the family given in those rows is not
      // compared.
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->ToString(), c.printed);
    EXPECT_EQ(a->family(), c.family) << c.text;
  }
}

TEST(SocketAddress, Classification) {
  struct Case {
    const char* text;
    bool loopback, linkLocal, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true, false, false},   {"[::1]:1", true, false, false},
      {"[fe80::1]:1", false, true, false},   {"169.254.1.1:1", false, true, false},
      {"0.0.0.0:1", false, false, true},     {"[::]:1", false, false, true},
      {"192.0.2.1:1", false, false, false},  {"[fd00::2]:1", false, false, false},
  };
  for (const Case& c : cases) {
    const SocketAddress a = SocketAddress::Parse(c.text).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
  }
}

TEST(SocketAddress, SockaddrRoundTripIncludingMappedForm) {
  for (const char* text : {"192.0.2.1:3478", "[2001:db8::1]:19302"}) {
    const SocketAddress a = SocketAddress::Parse(text).value();
    for (bool v6Socket : {false, true}) {
      // An IPv6 address has no IPv4 sockaddr form, so three combinations remain: IPv4 in either
      // form and IPv6 in its own.
      if (a.IsIPv6() && !v6Socket) continue;
      sockaddr_storage ss{};
      const unsigned len = a.ToSockaddr(&ss, v6Socket);
      EXPECT_EQ(len, v6Socket ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      EXPECT_EQ(ss.ss_family, v6Socket ? AF_INET6 : AF_INET);
      EXPECT_EQ(SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value(), a) << text;
    }
  }
}

}  // namespace
}  // namespace tavrin::rtc::net
