// The agent's TURN relays against the in-memory server of FakeTURNServer.h:
// the Allocate exchange, refreshes, permissions, channels, relayed data, and
// servers that refuse or stay silent.
#include <gtest/gtest.h>

#include <algorithm>

#include "AgentHarness.h"
#include "rtc/ice/ICEAgent.h"

namespace tavrin::rtc::ice {
namespace {

using namespace harness;
using ::testing::TestWithParam;
using ::testing::Values;

const net::SocketAddress kA4 = Addr("10.0.0.1:5000");
const net::SocketAddress kB4 = Addr("10.0.0.2:6000");
const net::SocketAddress kServer = Addr("198.51.100.10:3478");
const net::SocketAddress kRelayed = Addr("198.51.100.10:50000");
const TURNServer kCredentials{kServer, "user", "secret"};

std::vector<Candidate> ofType(const Peer& p, CandidateType type) {
  std::vector<Candidate> out;
  for (const Candidate& c : p.LocalCandidateEvents()) {
    if (c.type == type) out.push_back(c);
  }
  return out;
}

// A (ours, controlled) allocates on the server; B (controlling) has only
// its host address. With direct=false nothing passes between the two but
// through the relay.
struct RelayFixture {
  Harness h{Config(Role::Controlled, 21), {kA4}, Config(Role::Controlling, 22), {kB4}};
  FakeTURNServer& server = h.AddTURN(kServer, kRelayed);

  explicit RelayFixture(bool direct) {
    if (!direct) h.drop = [](const Peer&, const Transmit&) { return true; };
  }
  void Gather(const TURNServer& credentials = kCredentials) {
    h.Gather(h.a, {}, {credentials});
    h.Gather(h.b);
  }
  bool Connect() {
    h.ExchangeCredentials();
    h.Signal(h.a, h.b);
    h.Signal(h.b, h.a);
    return h.RunUntil(
        [&] {
          return h.a.agent->State() == ConnectionState::Connected && h.b.agent->State() == ConnectionState::Connected;
        },
        10s);
  }
};

TEST(ICEAgentRelay, AllocateAnswersTheChallengeWithLongTermCredentials) {
  RelayFixture f(true);
  const SteadyTime start = f.h.now;
  f.Gather();
  // First without credentials, then after the 401 with all four.
  const auto allocates = f.server.Requests(stun::Method::Allocate);
  ASSERT_EQ(allocates.size(), 2u);
  EXPECT_FALSE(allocates[0].Username());
  EXPECT_FALSE(allocates[0].HasIntegrity());
  EXPECT_NE(allocates[0].Find(stun::attr::kRequestedTransport), nullptr);
  EXPECT_EQ(allocates[1].Username(), "user");
  EXPECT_EQ(allocates[1].Text(stun::attr::kRealm), "relay.test");
  EXPECT_EQ(allocates[1].Text(stun::attr::kNonce), "nonce-1");
  EXPECT_TRUE(allocates[1].CheckIntegrity(f.server.Key()));
  EXPECT_NE(allocates[0].transactionID(), allocates[1].transactionID());
  EXPECT_TRUE(f.server.allocated);

  // Host first, then the relay with type preference 0 and the base's local
  // preference; the mapped address is the host address (no NAT), so no
  // server-reflexive candidate.
  const auto candidates = f.h.a.LocalCandidateEvents();
  ASSERT_EQ(candidates.size(), 2u);
  const Candidate& relay = candidates[1];
  EXPECT_EQ(relay.type, CandidateType::Relay);
  EXPECT_EQ(relay.priority, CandidatePriority(CandidateType::Relay, 65535));
  EXPECT_EQ(relay.priority >> 24, 0u);
  EXPECT_EQ(relay.SocketAddress(), kRelayed);
  EXPECT_EQ(relay.relatedAddress, "10.0.0.1");
  EXPECT_EQ(relay.relatedPort, 5000);
  EXPECT_NE(relay.ToString().find(" typ relay raddr 10.0.0.1 rport 5000"), std::string::npos);
  EXPECT_NE(relay.foundation, candidates[0].foundation);
  EXPECT_EQ(f.h.a.GatheringCompleteAt(), start);
}

TEST(ICEAgentRelay, AllocationBehindANATAlsoGivesTheServerReflexiveCandidate) {
  RelayFixture f(true);
  f.server.map = [](const net::SocketAddress&) { return Addr("203.0.113.1:40000"); };
  f.Gather();
  const auto srflx = ofType(f.h.a, CandidateType::ServerReflexive);
  const auto relay = ofType(f.h.a, CandidateType::Relay);
  ASSERT_EQ(srflx.size(), 1u);
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(srflx[0].SocketAddress(), Addr("203.0.113.1:40000"));
  EXPECT_EQ(srflx[0].relatedAddress, "10.0.0.1");
  EXPECT_EQ(relay[0].relatedAddress, "203.0.113.1");
  EXPECT_EQ(relay[0].relatedPort, 40000);
  // The same mapping from a STUN server adds no second candidate.
  RelayFixture g(true);
  g.server.map = f.server.map;
  g.h.servers[Addr("198.51.100.1:3478")].map = f.server.map;
  g.h.Gather(g.h.a, {Addr("198.51.100.1:3478")}, {kCredentials});
  EXPECT_EQ(ofType(g.h.a, CandidateType::ServerReflexive).size(), 1u);
  EXPECT_EQ(ofType(g.h.a, CandidateType::Relay).size(), 1u);
}

TEST(ICEAgentRelay, StaleNonceIsRetriedWithTheNewOne) {
  RelayFixture f(false);
  f.server.staleAnswers = 1;  // the first signed Allocate finds its nonce expired
  f.Gather();
  const auto allocates = f.server.Requests(stun::Method::Allocate);
  ASSERT_EQ(allocates.size(), 3u);
  EXPECT_EQ(allocates[1].Text(stun::attr::kNonce), "nonce-1");
  EXPECT_EQ(allocates[2].Text(stun::attr::kNonce), "nonce-1+");
  ASSERT_EQ(ofType(f.h.a, CandidateType::Relay).size(), 1u);

  // Later requests too: the permission for B's checks meets a new nonce.
  f.server.staleAnswers = 1;
  ASSERT_TRUE(f.Connect());
  const auto permissions = f.server.Requests(stun::Method::CreatePermission);
  ASSERT_GE(permissions.size(), 2u);
  EXPECT_EQ(permissions[0].Text(stun::attr::kNonce), "nonce-1+");
  EXPECT_EQ(permissions[1].Text(stun::attr::kNonce), "nonce-1++");
  EXPECT_EQ(f.server.permissions, (std::set<std::string>{"10.0.0.2"}));
}

struct FailCase {
  const char* name;
  std::function<void(FakeTURNServer&)> setUp;
  TURNServer credentials;
  Nanoseconds wantCompleteAfter;
  size_t wantAllocates;
};

class ICEAgentRelayFailure : public TestWithParam<FailCase> {};

TEST_P(ICEAgentRelayFailure, CostsOnlyTheRelayCandidates) {
  const FailCase& fc = GetParam();
  RelayFixture f(true);
  fc.setUp(f.server);
  const SteadyTime start = f.h.now;
  f.Gather(fc.credentials);
  ASSERT_TRUE(f.h.RunUntil([&] { return f.h.a.GatheringCompleteAt().has_value(); }, 10s));
  EXPECT_EQ(*f.h.a.GatheringCompleteAt() - start, fc.wantCompleteAfter);
  EXPECT_TRUE(ofType(f.h.a, CandidateType::Relay).empty());
  EXPECT_EQ(ofType(f.h.a, CandidateType::Host).size(), 1u);
  EXPECT_EQ(f.server.Requests(stun::Method::Allocate).size(), fc.wantAllocates);
  // The host pair still works.
  ASSERT_TRUE(f.Connect());
  EXPECT_EQ(f.h.a.agent->Selected()->local.type, CandidateType::Host);
  // Nothing more goes to a server that gave up on us (or we on it).
  const int datagrams = f.server.datagrams;
  f.h.RunFor(20s);
  EXPECT_EQ(f.server.datagrams, datagrams);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ICEAgentRelayFailure,
    Values(
        // Sent at 0, 0.5 and 1.5 s, given up at the 3 s gathering deadline.
        FailCase{"Silent", [](FakeTURNServer& s) { s.mode = FakeTURNServer::Mode::Silent; }, kCredentials, 3s, 0},
        FailCase{"Refusing", [](FakeTURNServer& s) { s.mode = FakeTURNServer::Mode::Refuse; }, kCredentials, 0s, 2},
        FailCase{"QuotaReached",
                 [](FakeTURNServer& s) {
                   s.mode = FakeTURNServer::Mode::Refuse;
                   s.refuseCode = 486;
                 },
                 kCredentials, 0s, 2},
        // A second 401 means the credentials are wrong: no third try.
        FailCase{"WrongPassword", [](FakeTURNServer&) {}, TURNServer{kServer, "user", "guess"}, 0s, 2},
        // Every nonce stale: two retries, then the server is given up on.
        FailCase{"NonceAlwaysStale", [](FakeTURNServer& s) { s.staleAnswers = 100; }, kCredentials, 0s, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ICEAgentRelay, SilentServerIsRetriedUntilTheDeadline) {
  RelayFixture f(true);
  f.server.mode = FakeTURNServer::Mode::Silent;
  f.Gather();
  f.h.RunFor(10s);
  EXPECT_EQ(f.server.datagrams, 3);  // at 0, 0.5 and 1.5 s
}

TEST(ICEAgentRelay, DirectPairsArePreferredWhenTheyWork) {
  RelayFixture f(true);
  f.Gather();
  ASSERT_TRUE(f.Connect());
  EXPECT_EQ(f.h.a.agent->Selected()->local.type, CandidateType::Host);
  EXPECT_EQ(f.h.b.agent->Selected()->remote.type, CandidateType::Host);
  EXPECT_TRUE(f.server.channels.empty());
}

TEST(ICEAgentRelay, PeersReachableOnlyThroughTheRelayConnectAndExchangeData) {
  RelayFixture f(false);
  f.Gather();
  ASSERT_TRUE(f.Connect());
  const auto a = f.h.a.agent->Selected();
  EXPECT_EQ(a->local.type, CandidateType::Relay);
  EXPECT_EQ(a->localAddress, kRelayed);
  EXPECT_EQ(a->remoteAddress, kB4);
  EXPECT_EQ(f.h.b.agent->Selected()->remoteAddress, kRelayed);
  EXPECT_EQ(f.h.b.agent->Selected()->remote.type, CandidateType::Relay);

  // The permission came before anything was sent to B: nothing the client
  // sent was dropped for lack of one.
  EXPECT_EQ(f.server.Requests(stun::Method::CreatePermission).size(), 1u);
  EXPECT_EQ(f.server.droppedForPermission, 0);
  // The selected pair got its channel.
  ASSERT_EQ(f.server.channels.size(), 1u);
  EXPECT_EQ(f.server.channels.begin()->second, kB4);
  EXPECT_GE(f.server.channels.begin()->first, 0x4000);

  // Data both ways, as the application sees it: from the peer's address,
  // wrapping removed. A's goes as ChannelData.
  const int channelData = f.server.channelData;
  f.h.a.payloads.clear();
  f.h.b.payloads.clear();
  ASSERT_TRUE(f.h.SendData(f.h.a, {0x80, 1, 2, 3}));
  ASSERT_TRUE(f.h.SendData(f.h.b, {0x16, 0xfe, 0xfd}));
  ASSERT_TRUE(f.h.SendData(f.h.b, {}));
  EXPECT_EQ(f.server.channelData, channelData + 1);
  ASSERT_EQ(f.h.b.payloads.size(), 1u);
  EXPECT_EQ(f.h.b.payloads[0].first, kRelayed);
  EXPECT_EQ(f.h.b.payloads[0].second, (std::vector<uint8_t>{0x80, 1, 2, 3}));
  ASSERT_EQ(f.h.a.payloads.size(), 2u);
  EXPECT_EQ(f.h.a.payloads[0].first, kB4);
  EXPECT_EQ(f.h.a.payloads[0].second, (std::vector<uint8_t>{0x16, 0xfe, 0xfd}));
  EXPECT_TRUE(f.h.a.payloads[1].second.empty());
  // ICE's own traffic never reaches the application.
  f.h.RunFor(5s);
  EXPECT_EQ(f.h.a.payloads.size(), 2u);
  EXPECT_EQ(f.h.a.agent->State(), ConnectionState::Connected);
}

TEST(ICEAgentRelay, SendIndicationsCarryDataUntilTheChannelIsBound) {
  RelayFixture f(false);
  f.server.answerChannelBind = false;
  f.Gather();
  ASSERT_TRUE(f.Connect());
  EXPECT_TRUE(f.server.channels.empty());
  const int indications = f.server.sendIndications;
  ASSERT_TRUE(f.h.SendData(f.h.a, {0x80, 9}));
  EXPECT_EQ(f.server.sendIndications, indications + 1);
  ASSERT_EQ(f.h.b.payloads.size(), 1u);
  EXPECT_EQ(f.h.b.payloads[0].second, (std::vector<uint8_t>{0x80, 9}));
  ASSERT_TRUE(f.h.SendData(f.h.b, {0x80, 7}));  // back as a Data indication
  ASSERT_EQ(f.h.a.payloads.size(), 1u);
  EXPECT_EQ(f.h.a.payloads[0], (std::pair<net::SocketAddress, std::vector<uint8_t>>{kB4, {0x80, 7}}));

  // The unanswered ChannelBind is retransmitted; once answered, data moves
  // to the channel.
  f.server.answerChannelBind = true;
  ASSERT_TRUE(f.h.RunUntil([&] { return !f.server.channels.empty(); }, 2s));
  const int channelData = f.server.channelData;
  ASSERT_TRUE(f.h.SendData(f.h.a, {0x80, 10}));
  EXPECT_EQ(f.server.channelData, channelData + 1);
  EXPECT_EQ(f.h.b.payloads.back().second, (std::vector<uint8_t>{0x80, 10}));
}

struct RefreshCase {
  const char* name;
  uint32_t lifetime;
  Nanoseconds wantRefreshEvery;
};

class ICEAgentRelayRefresh : public TestWithParam<RefreshCase> {};

TEST_P(ICEAgentRelayRefresh, AllocationPermissionAndChannelAreRefreshedBeforeTheyExpire) {
  const RefreshCase& rc = GetParam();
  RelayFixture f(false);
  f.server.lifetime = rc.lifetime;
  const SteadyTime allocated = f.h.now;
  f.Gather();
  ASSERT_TRUE(f.Connect());
  const SteadyTime permitted = f.server.Times(stun::Method::CreatePermission).at(0);
  const SteadyTime bound = f.server.Times(stun::Method::ChannelBind).at(0);
  f.h.RunFor(19min);
  const SteadyTime end = f.h.now;

  const auto refreshes = f.server.Times(stun::Method::Refresh);
  ASSERT_GE(refreshes.size(), 2u) << rc.name;
  EXPECT_EQ(refreshes[0] - allocated, rc.wantRefreshEvery) << rc.name;
  for (size_t i = 1; i < refreshes.size(); ++i) EXPECT_EQ(refreshes[i] - refreshes[i - 1], rc.wantRefreshEvery);
  for (const auto& m : f.server.Requests(stun::Method::Refresh)) {
    EXPECT_FALSE(m.U32(stun::attr::kLifetime)) << "a plain refresh takes the server's lifetime";
  }
  // Channels last 10 minutes and are renewed a minute early.
  const auto binds = f.server.Times(stun::Method::ChannelBind);
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[1] - bound, 9min);
  EXPECT_EQ(binds[2] - binds[1], 9min);
  // Permissions last 5 minutes; a CreatePermission or a ChannelBind (which
  // also installs one) renews B's a minute early.
  std::vector<SteadyTime> grants = binds;
  for (SteadyTime t : f.server.Times(stun::Method::CreatePermission)) grants.push_back(t);
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants.front(), permitted);
  EXPECT_EQ(grants.size(), 8u);
  for (size_t i = 1; i < grants.size(); ++i) EXPECT_LE(grants[i] - grants[i - 1], 4min);
  EXPECT_LE(end - grants.back(), 4min);
  // Keep-alives crossed the relay all along.
  EXPECT_EQ(f.h.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(f.h.b.agent->State(), ConnectionState::Connected);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, ICEAgentRelayRefresh,
                         Values(RefreshCase{"Default", 600, 9min}, RefreshCase{"Short", 100, 50s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ICEAgentRelay, LostAllocationFailsItsPairs) {
  RelayFixture f(false);
  f.Gather();
  ASSERT_TRUE(f.Connect());
  // The server forgets us: the refresh is refused (437), the relayed
  // address is gone, and ICE notices the silence.
  f.h.RunFor(9min - 1s);
  EXPECT_TRUE(f.server.Requests(stun::Method::Refresh).empty());
  f.server.allocated = false;
  f.h.RunFor(2s);
  EXPECT_EQ(f.server.Requests(stun::Method::Refresh).size(), 1u);
  EXPECT_FALSE(f.h.a.agent->Send({1}));
  EXPECT_TRUE(f.h.RunUntil([&] { return f.h.a.agent->State() == ConnectionState::Disconnected; }, 6s));
}

TEST(ICEAgentRelay, CloseReleasesTheAllocation) {
  RelayFixture f(false);
  f.Gather();
  ASSERT_TRUE(f.Connect());
  f.h.a.agent->Close(f.h.now);
  f.h.Flush();
  const auto refreshes = f.server.Requests(stun::Method::Refresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].U32(stun::attr::kLifetime), 0u);
  EXPECT_TRUE(refreshes[0].CheckIntegrity(f.server.Key()));
  EXPECT_FALSE(f.server.allocated);
  const int datagrams = f.server.datagrams;
  f.h.RunFor(10s);
  EXPECT_EQ(f.server.datagrams, datagrams);
}

TEST(ICEAgentRelay, ForgedAndStrayRelayTrafficIsDropped) {
  RelayFixture f(false);
  f.Gather();
  ASSERT_TRUE(f.Connect());
  f.h.a.payloads.clear();
  // ChannelData on a channel we never bound, and a Data indication from
  // another address than the server's: neither reaches the application as
  // relayed data.
  f.h.Inject(f.h.a, kA4, kServer, stun::turn::EncodeChannelData(0x4abc, std::vector<uint8_t>{0x80, 1}));
  EXPECT_TRUE(f.h.a.payloads.empty());
  stun::Message data(stun::Method::Data, stun::Class::Indication, stun::TransactionID{9});
  data.AddXORAddress(stun::attr::kXORPeerAddress, kB4);
  data.AddAttribute(stun::attr::kData, {0x80, 2});
  f.h.Inject(f.h.a, kA4, Addr("198.51.100.66:3478"), data.Encode());
  EXPECT_TRUE(f.h.a.payloads.empty());
  EXPECT_EQ(f.h.a.agent->State(), ConnectionState::Connected);
}

TEST(ICEAgentRelay, SuccessWithoutOurIntegrityIsIgnored) {
  RelayFixture f(false);
  f.server.answerChannelBind = false;
  f.Gather();
  ASSERT_TRUE(f.Connect());
  // The ChannelBind waits for its answer; forge one, unsigned and signed
  // with another key: the channel stays unbound, data goes as indications.
  std::optional<stun::TransactionID> bind;
  for (const auto& [t, tx] : f.h.a.sent) {
    auto m = stun::Message::Decode(tx.bytes);
    if (tx.remote == kServer && m.ok() && m->method() == stun::Method::ChannelBind) bind = m->transactionID();
  }
  ASSERT_TRUE(bind);
  stun::Message forged(stun::Method::ChannelBind, stun::Class::SuccessResponse, *bind);
  f.h.Inject(f.h.a, kA4, kServer, forged.Encode());
  f.h.Inject(f.h.a, kA4, kServer, forged.Encode(stun::turn::LongTermKey("user", "relay.test", "guess")));
  const int indications = f.server.sendIndications;
  ASSERT_TRUE(f.h.SendData(f.h.a, {0x80, 1}));
  EXPECT_EQ(f.server.sendIndications, indications + 1);
  // The genuine answer still counts.
  f.h.Inject(f.h.a, kA4, kServer, forged.Encode(f.server.Key()));
  const int channelData = f.server.channelData;
  f.server.channels[0x4000] = kB4;  // what the server would have done
  ASSERT_TRUE(f.h.SendData(f.h.a, {0x80, 2}));
  EXPECT_EQ(f.server.channelData, channelData + 1);
}

}  // namespace
}  // namespace tavrin::rtc::ice
