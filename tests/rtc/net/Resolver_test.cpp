#include "rtc/net/Resolver.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::net {
namespace {

using namespace std::chrono_literals;

TEST(Resolver, LiteralAnsweredAtOnce) {
  auto box = ResolveAsync("2001:db8::1", 3478);
  auto r = box->TryTake();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value(), std::vector<SocketAddress>{SocketAddress::Parse("[2001:db8::1]:3478").value()});
}

TEST(Resolver, NameResolvedOffThread) {
  // localhost comes from the hosts file: no network needed.
  auto box = ResolveAsync("localhost", 19302);
  auto r = box->TakeUntil(SteadyClock::now() + 30s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().Message();
  ASSERT_FALSE(r->value().empty());
  // Which families localhost has depends on the hosts file (some list only
  // ::1); whatever it has, IPv4 addresses come before IPv6 ones.
  bool seenIPv6 = false;
  for (const SocketAddress& a : r->value()) {
    EXPECT_TRUE(a.IsLoopback()) << a.ToString();
    EXPECT_EQ(a.port(), 19302);
    EXPECT_FALSE(seenIPv6 && a.IsIPv4()) << a.ToString() << " after an IPv6 address";
    seenIPv6 = seenIPv6 || a.IsIPv6();
  }
}

TEST(Resolver, FailureIsAnError) {
  auto r = Resolve("", 3478);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace tavrin::rtc::net
