#include "rtc/net/UDPSocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/Time.h"
#include "tests/support/Wine.h"

namespace tavrin::rtc::net {
namespace {

// Waits (bounded) for a datagram on s.
std::optional<Datagram> receive(UDPSocket& s) {
  const SteadyTime deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < deadline) {
    auto d = s.Receive();
    if (!d.ok()) return std::nullopt;
    if (d->has_value()) return std::move(d.value());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// wine sends from the address the system picks, whatever IP_PKTINFO names
// (Windows and Linux honour it); on 127.0.0.1 the two agree.
const std::string kWineSendsFromAnyAddress =
    "wine " + tavrin::testsupport::WineVersion() + " ignores the source address given to WSASendMsg";

struct LoopbackCase {
  const char* name;
  const char* loopback;
};

class UDPSocketLoopback : public testing::TestWithParam<LoopbackCase> {};

// The receiver learns which local address a datagram came to, and a reply
// sent from that address arrives from it.
TEST_P(UDPSocketLoopback, PacketInfoBothWays) {
  auto server = UDPSocket::Open();
  auto client = UDPSocket::Open();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const SocketAddress ip = SocketAddress::ParseIP(GetParam().loopback, 0).value();
  if (ip.IsIPv6() && !(*server)->DualStack()) GTEST_SKIP() << "no IPv6 here";
  if (std::string_view(GetParam().name) == "IPv4Other" && tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << kWineSendsFromAnyAddress;
  }
  EXPECT_NE((*server)->Port(), 0);

  const SocketAddress serverAddr = ip.WithPort((*server)->Port());
  const SocketAddress clientAddr = ip.WithPort((*client)->Port());
  const std::vector<uint8_t> ping = {1, 2, 3};
  ASSERT_FALSE((*client)->Send(ip, serverAddr, ping));
  auto got = receive(**server);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, ping);
  EXPECT_EQ(got->local, serverAddr);
  EXPECT_EQ(got->remote, clientAddr);

  const std::vector<uint8_t> pong = {4, 5};
  ASSERT_FALSE((*server)->Send(got->local, got->remote, pong));
  auto back = receive(**client);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, pong);
  EXPECT_EQ(back->remote, serverAddr);
  EXPECT_EQ(back->local, clientAddr);

  // Nothing else waiting: Receive does not block.
  auto none = (*server)->Receive();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

INSTANTIATE_TEST_SUITE_P(Families, UDPSocketLoopback,
                         testing::Values(LoopbackCase{"IPv4", "127.0.0.1"}, LoopbackCase{"IPv6", "::1"},
                                         // A second loopback address: only pktinfo tells it from 127.0.0.1.
                                         LoopbackCase{"IPv4Other", "127.0.0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UDPSocket, SendErrorsAreValues) {
  auto s = UDPSocket::Open();
  ASSERT_TRUE(s.ok());
  const std::vector<uint8_t> b = {1};
  // Source and destination of different families.
  EXPECT_TRUE((*s)->Send(SocketAddress::ParseIP("::1", 0).value(), SocketAddress::Parse("127.0.0.1:9").value(), b));
  // A source address that is not ours.
  if (tavrin::testsupport::UnderWine()) GTEST_SKIP() << kWineSendsFromAnyAddress;
  EXPECT_TRUE((*s)->Send(SocketAddress::ParseIP("192.0.2.77", 0).value(), SocketAddress::Parse("127.0.0.1:9").value(), b));
}

}  // namespace
}  // namespace tavrin::rtc::net
