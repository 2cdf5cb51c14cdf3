#include "rtc/net/Interfaces.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::net {
namespace {

TEST(Interfaces, LoopbackOnlyWhenAskedAndNoLinkLocalIPv6) {
  auto plain = EnumerateInterfaces();
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  for (const InterfaceAddress& i : plain.value()) {
    EXPECT_FALSE(i.address.IsLoopback()) << i.name;
    EXPECT_FALSE(i.address.IsIPv6() && i.address.IsLinkLocal()) << i.name;
    EXPECT_FALSE(i.address.IsUnspecified()) << i.name;
    EXPECT_EQ(i.address.port(), 0) << i.name;
    EXPECT_FALSE(i.name.empty());
  }
  // IPv4 addresses come first.
  bool seenIPv6 = false;
  for (const InterfaceAddress& i : plain.value()) {
    if (i.address.IsIPv6()) seenIPv6 = true;
    EXPECT_FALSE(seenIPv6 && i.address.IsIPv4()) << i.name;
  }

  // Whether loopback is there depends on the namespace (a fresh one has lo
  // down): the test below controls that. The switch only adds loopback:
  // everything else is still there.
  auto withLoopback = EnumerateInterfaces(InterfaceFilter{.includeLoopback = true});
  ASSERT_TRUE(withLoopback.ok());
  for (const InterfaceAddress& i : plain.value()) {
    bool found = false;
    for (const InterfaceAddress& j : withLoopback.value()) found |= j.address == i.address;
    EXPECT_TRUE(found) << i.name << " " << i.address.IPString();
  }

  auto v4only = EnumerateInterfaces(InterfaceFilter{.includeLoopback = true, .includeIPv6 = false});
  ASSERT_TRUE(v4only.ok());
  for (const InterfaceAddress& i : v4only.value()) EXPECT_TRUE(i.address.IsIPv4()) << i.name;
}

}  // namespace
}  // namespace tavrin::rtc::net
