// The agent on real sockets: two agents, each behind its own socket and
// driver thread, connect over loopback. Checks that the packet-info
// addresses the socket reports are the ones the agent's pairs expect.
#include <gtest/gtest.h>

#include <random>

#include "common/Signal.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/net/UDPDriver.h"

namespace tavrin::rtc::net {
namespace {

using namespace std::chrono_literals;

// Couples one agent to one driver: each callback hands its input to the agent and then calls
// flush, which sends the packets the agent has queued and reads its events.
class AgentHandler : public UDPDriver::Handler {
 public:
  AgentHandler(ice::Role role, uint64_t seed) : agent(config(role, seed)) {}

  ice::ICEAgent agent;  // driver thread only, once the driver runs
  // Set once the driver exists and before Start, since flush dereferences it on every send.
  UDPDriver* driver = nullptr;
  OneShot connected;

  void HandleDatagram(const Datagram& d, SteadyTime now) override {
    agent.HandleReceive(ice::Receive{d.local, d.remote, d.bytes, now});
    flush();
  }
  void HandleTimeout(SteadyTime now) override {
    agent.HandleTimeout(now);
    flush();
  }
  SteadyTime NextTimeout() override { return agent.PollTimeout(); }

  void flush() {
    while (auto t = agent.PollTransmit()) (void)driver->Socket().Send(t->local, t->remote, t->bytes);
    // Takes out every queued event but acts on one kind: reaching Connected fires the signal the
    // test thread waits on.
    while (auto e = agent.PollEvent()) {
      if (auto* s = std::get_if<ice::StateChangeEvent>(&*e); s && s->state == ice::ConnectionState::Connected) {
        connected.Fire();
      }
    }
  }

 private:
  static ice::ICEAgentConfig config(ice::Role role, uint64_t seed) {
    ice::ICEAgentConfig c;
    c.role = role;
    // Held by shared_ptr so that copies of the lambda advance one generator instead of each
    // repeating the same values.
    auto rng = std::make_shared<std::mt19937_64>(seed);
    c.random = [rng] { return (*rng)(); };
    return c;
  }
};

TEST(ICELoopback, TwoAgentsConnectThroughTheirSockets) {
  AgentHandler ours(ice::Role::Controlled, 1), peer(ice::Role::Controlling, 2);
  auto s1 = UDPSocket::Open();
  auto s2 = UDPSocket::Open();
  ASSERT_TRUE(s1.ok() && s2.ok());
  const SocketAddress h1 = SocketAddress::ParseIP("127.0.0.1", (*s1)->Port()).value();
  const SocketAddress h2 = SocketAddress::ParseIP("127.0.0.1", (*s2)->Port()).value();
  // Read before Start, while no driver thread touches the agents yet.
  const ice::Credentials c1 = ours.agent.LocalCredentials(), c2 = peer.agent.LocalCredentials();
  auto d1 = UDPDriver::Create(std::move(s1.value()), ours);
  auto d2 = UDPDriver::Create(std::move(s2.value()), peer);
  ASSERT_TRUE(d1.ok() && d2.ok());
  ours.driver = d1->get();
  peer.driver = d2->get();
  ASSERT_FALSE((*d1)->Start());
  ASSERT_FALSE((*d2)->Start());

  // Runs the setup as a task on the driver's thread, which owns the agent by then. The addresses
  // and credentials are captured by value because setUp returns without waiting for the task.
  auto setUp = [](AgentHandler& h, SocketAddress self, SocketAddress other, ice::Credentials remote) {
    h.driver->Post([&h, self, other, remote](SteadyTime now) {
      h.agent.StartGathering({self}, {}, now);
      h.agent.SetRemoteCredentials(remote.ufrag, remote.password, now);
      h.agent.AddRemoteCandidate(
          ice::Candidate::Parse("candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(other.port()) + " typ host")
              .value(),
          now);
      // A posted task does not pass through the handler's callbacks, so it has to send what the
      // setup calls queued itself.
      h.flush();
    });
  };
  setUp(ours, h1, h2, c2);
  setUp(peer, h2, h1, c1);
  EXPECT_TRUE(ours.connected.WaitUntil(SteadyClock::now() + 20s));
  EXPECT_TRUE(peer.connected.WaitUntil(SteadyClock::now() + 20s));
  (*d1)->Stop();
  (*d2)->Stop();
  // Stopped drivers: reading the agents from here is safe now.
  ASSERT_TRUE(ours.agent.Selected());
  EXPECT_EQ(ours.agent.Selected()->localAddress, h1);
  EXPECT_EQ(ours.agent.Selected()->remoteAddress, h2);
}

}  // namespace
}  // namespace tavrin::rtc::net
