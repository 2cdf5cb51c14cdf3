/*
 * Exercises the ICE agent on simulated time: connectivity checks, role conflicts, candidate
 * learning, liveness, gathering and shutdown. Many tests put two agents, A and B, in a harness
 * that carries their datagrams, records what each sends and emits, and lets a test drop traffic.
 * The usual order there is gather, exchange credentials, signal candidates, then run until a state
 * is reached. Other tests drive a single agent by hand: they start gathering, feed it an encoded
 * STUN request or a parsed candidate with an explicit time, and inspect its state, its pairs or
 * what it polls out.
 */
#include "rtc/ice/ICEAgent.h"

#include <gtest/gtest.h>

#include "AgentHarness.h"
#include "common/Str.h"

namespace tavrin::rtc::ice {
namespace {

using namespace harness;
using ::testing::TestWithParam;
using ::testing::Values;

// Addresses starting with kA are A's local ones and those starting with kB are B's. The ports
// differ by side, so a mix-up of local and remote shows in a failed comparison.
const net::SocketAddress kA4 = Addr("10.0.0.1:5000");
const net::SocketAddress kA6 = Addr("[fd00::1]:5000");
const net::SocketAddress kB4 = Addr("10.0.0.2:6000");
const net::SocketAddress kB6 = Addr("[fd00::2]:6000");

// Our agent (A, controlled) and a controlling peer (B) made of the same
// class, both gathered, credentials exchanged, candidates trickled.
Harness Connected(std::vector<net::SocketAddress> hostsA = {kA4}, std::vector<net::SocketAddress> hostsB = {kB4}) {
  // The second argument of Config seeds the agent's random source. The two sides get different
  // seeds so that their credentials and tie-breakers differ while each run stays repeatable.
  Harness h(Config(Role::Controlled, 1), std::move(hostsA), Config(Role::Controlling, 2), std::move(hostsB));
  h.Gather(h.a);
  h.Gather(h.b);
  h.ExchangeCredentials();
  h.Signal(h.a, h.b);
  h.Signal(h.b, h.a);
  const bool ok = h.RunUntil(
      [&] {
        return h.a.agent->State() == ConnectionState::Connected && h.b.agent->State() == ConnectionState::Connected;
      },
      5s);
  // EXPECT, because googletest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. After a failure here the caller still goes on with an unconnected
  // harness.
  EXPECT_TRUE(ok) << "A " << ConnectionStateName(h.a.agent->State()) << ", B "
                  << ConnectionStateName(h.b.agent->State());
  return h;
}

TEST(ICEAgent, CredentialsComeFromTheInjectedRandom) {
  // Two agents share seed 7 and must agree on everything drawn. The one with seed 8 shows that the
  // values really depend on the seed.
  ICEAgent one(Config(Role::Controlled, 7)), same(Config(Role::Controlled, 7)), other(Config(Role::Controlled, 8));
  EXPECT_EQ(one.LocalCredentials().ufrag.size(), 16u);
  EXPECT_EQ(one.LocalCredentials().password.size(), 32u);
  // The 64 characters are the ones ICE allows in a ufrag. A result of npos means that no character
  // outside the set was found.
  EXPECT_EQ(one.LocalCredentials().ufrag.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_EQ(one.LocalCredentials().ufrag, same.LocalCredentials().ufrag);
  EXPECT_EQ(one.LocalCredentials().password, same.LocalCredentials().password);
  EXPECT_EQ(one.TieBreaker(), same.TieBreaker());
  EXPECT_NE(one.LocalCredentials().ufrag, other.LocalCredentials().ufrag);
}

TEST(ICEAgent, ControlledAgentConnectsAndIsNominated) {
  Harness h = Connected({kA4, kA6}, {kB4, kB6});
  auto selected = h.a.agent->Selected();
  ASSERT_TRUE(selected);
  // The first (preferred) addresses win: both sides rank the IPv4 pair top.
  EXPECT_EQ(selected->localAddress, kA4);
  EXPECT_EQ(selected->remoteAddress, kB4);
  EXPECT_EQ(selected->remote.type, CandidateType::Host);
  EXPECT_EQ(h.b.agent->Selected()->remoteAddress, kA4);
  EXPECT_EQ(h.a.agent->role(), Role::Controlled);

  // What the hub sees, in order.
  std::vector<std::string> seen;
  // Flattens A's typed events into short words so that the whole order can be compared at once.
  // Two host addresses give two "candidate" entries, and the single "selected" shows that A did
  // not move to another pair on its way to connected.
  for (const auto& [t, e] : h.a.events) {
    if (auto* s = std::get_if<StateChangeEvent>(&e)) seen.push_back(std::string(ConnectionStateName(s->state)));
    if (std::holds_alternative<SelectedPairChangedEvent>(e)) seen.push_back("selected");
    if (std::holds_alternative<LocalCandidateEvent>(e)) seen.push_back("candidate");
    if (std::holds_alternative<GatheringCompleteEvent>(e)) seen.push_back("gathered");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"candidate", "candidate", "gathered", "checking", "selected", "connected"}));

  // The nomination came from B: a check carrying USE-CANDIDATE on that pair.
  bool nominated = false;
  // Ordinary checks may precede the nominating one, so the flags are OR-ed together and one
  // request with USE-CANDIDATE is enough.
  for (const auto& [t, m] : h.b.RequestsTo(kA4)) nominated |= m.UseCandidate();
  EXPECT_TRUE(nominated);
  // Every check A sent was authenticated and fingerprinted for B.
  for (const auto& [t, m] : h.a.RequestsTo(kB4)) {
    // A request is signed with the password of the agent that receives it, hence B's password
    // here. USE-CANDIDATE must be absent, since nominating belongs to the controlling side.
    EXPECT_TRUE(m.HasFingerprint());
    EXPECT_TRUE(m.CheckIntegrity(stun::KeyOf(h.b.agent->LocalCredentials().password)));
    EXPECT_TRUE(m.ICEControlled());
    EXPECT_FALSE(m.UseCandidate());
  }

  // With both sides' candidates all known and nothing left to check, A
  // completes.
  h.a.agent->SetRemoteEndOfCandidates(h.now);
  h.Flush();
  EXPECT_TRUE(h.RunUntil([&] { return h.a.agent->State() == ConnectionState::Completed; }, 15s));
}

TEST(ICEAgent, PeerReflexiveCandidateFromAnUnsignalledPeer) {
  Harness h(Config(Role::Controlled, 3), {kA4}, Config(Role::Controlling, 4), {kB4});
  h.Gather(h.a);
  h.Gather(h.b);
  // A needs B's credentials even though it gets no candidates: the check it sends back to a newly
  // learnt address is signed with B's password.
  h.ExchangeCredentials();
  h.Signal(h.a, h.b);  // B's candidates never reach A
  ASSERT_TRUE(h.RunUntil([&] { return h.a.agent->State() == ConnectionState::Connected; }, 5s));
  auto selected = h.a.agent->Selected();
  EXPECT_EQ(selected->remote.type, CandidateType::PeerReflexive);
  EXPECT_EQ(selected->remoteAddress, kB4);
  // The learnt priority is the one B's check announced.
  EXPECT_EQ(selected->remote.priority, CandidatePriority(CandidateType::PeerReflexive, 65535));

  // A's first check to B was triggered by B's: it left one pacing slot
  // after B's arrived, as A had nothing else to check.
  const SteadyTime firstFromB = h.b.RequestsTo(kA4).front().first;
  const SteadyTime firstFromA = h.a.RequestsTo(kB4).front().first;
  EXPECT_LE(firstFromA - firstFromB, 50ms);

  // The late signalled candidate replaces the guess; the pair stays.
  h.Signal(h.b, h.a);
  // The signalled candidate has the same address as the learnt one, so it must be merged into the
  // existing entry. The selected pair keeps its remote address and only the candidate type changes
  // from peer-reflexive to host.
  EXPECT_EQ(h.a.agent->Selected()->remote.type, CandidateType::Host);
  EXPECT_EQ(h.a.agent->Selected()->remoteAddress, kB4);
}

TEST(ICEAgent, TriggeredCheckJumpsTheQueue) {
  Harness h(Config(Role::Controlled, 5), {kA4}, Config(Role::Controlling, 6), {kB4});
  h.Gather(h.a);
  h.Gather(h.b);
  h.ExchangeCredentials();
  // Ten better-looking but dead candidates for A to check first.
  for (int i = 0; i < 10; ++i) {
    Candidate dead = Candidate::Parse(Cat("candidate:9", i, " 1 udp 2130706431 10.9.9.", i + 1, " 7000 typ host")).value();
    h.a.agent->AddRemoteCandidate(dead, h.now);
  }
  h.Flush();
  // At one new check per 50 ms, 100 ms is too short to get through ten candidates. Some are
  // therefore still waiting when B's first check arrives, and a check to B that merely joined the
  // end of the queue would miss the 50 ms bound below.
  h.RunFor(100ms);
  h.Signal(h.a, h.b);  // now B starts checking A
  ASSERT_TRUE(h.RunUntil([&] { return !h.a.RequestsTo(kB4).empty(); }, 1s));
  const SteadyTime firstFromB = h.b.RequestsTo(kA4).front().first;
  EXPECT_LE(h.a.RequestsTo(kB4).front().first - firstFromB, 50ms);
  EXPECT_TRUE(h.RunUntil([&] { return h.a.agent->State() == ConnectionState::Connected; }, 5s));
}

// Each case gives both agents the same role, so the conflict has to be settled by the tie-breakers
// before the two can agree on a pair.
struct RoleCase {
  const char* name;
  Role a;
  Role b;
};

class ICEAgentRoleConflict : public TestWithParam<RoleCase> {};

TEST_P(ICEAgentRoleConflict, LargerTieBreakerControlsAndBothConnect) {
  const RoleCase& rc = GetParam();
  Harness h(Config(rc.a, 11), {kA4}, Config(rc.b, 12), {kB4});
  // Taken from the agents instead of being written down, as the tie-breakers come from the seeds.
  // The roles expected at the end follow from this comparison, whichever side wins.
  const bool aWins = h.a.agent->TieBreaker() > h.b.agent->TieBreaker();
  h.Gather(h.a);
  h.Gather(h.b);
  h.ExchangeCredentials();
  h.Signal(h.a, h.b);
  h.Signal(h.b, h.a);
  ASSERT_TRUE(h.RunUntil(
      [&] {
        return h.a.agent->State() == ConnectionState::Connected && h.b.agent->State() == ConnectionState::Connected;
      },
      5s));
  // Whatever role both started with, exactly one must have switched: the side with the larger
  // tie-breaker ends controlling and the other controlled.
  EXPECT_EQ(h.a.agent->role(), aWins ? Role::Controlling : Role::Controlled);
  EXPECT_EQ(h.b.agent->role(), aWins ? Role::Controlled : Role::Controlling);
  EXPECT_EQ(h.a.agent->Selected()->remoteAddress, kB4);
  EXPECT_EQ(h.b.agent->Selected()->remoteAddress, kA4);
}

// The last argument turns each case's name into the test's suffix. Googletest accepts only
// letters, digits and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Roles, ICEAgentRoleConflict,
                         Values(RoleCase{"BothControlled", Role::Controlled, Role::Controlled},
                                RoleCase{"BothControlling", Role::Controlling, Role::Controlling}),
                         [](const auto& info) { return std::string(info.param.name); });

// A check that claims our own role gets 487 when our tie-breaker is the
// larger, and flips our role when it is the smaller (RFC 8445 §7.3.1.1).
TEST(ICEAgent, RoleConflictAnswer) {
  struct Case {
    const char* name;
    Role ours;
    bool oursLarger;
    bool want487;
    Role after;
  };
  // In all four rows the larger tie-breaker ends up controlling. We answer 487 when our present
  // role already fits that outcome, which leaves the peer to switch. Otherwise we switch ourselves
  // and answer the check as usual.
  const Case cases[] = {
      {"controlled, ours larger: switch", Role::Controlled, true, false, Role::Controlling},
      {"controlled, ours smaller: 487", Role::Controlled, false, true, Role::Controlled},
      {"controlling, ours larger: 487", Role::Controlling, true, true, Role::Controlling},
      {"controlling, ours smaller: switch", Role::Controlling, false, false, Role::Controlled},
  };
  for (const Case& c : cases) {
    ICEAgentConfig config = Config(c.ours, 21);
    // Fixed credentials let the test build the peer's request by hand, without reading generated
    // ones back from the agent.
    config.localUfrag = "ourufrag";
    config.localPassword = "ourpasswordourpasswordourpasswor";
    ICEAgent agent(std::move(config));
    // The agent is handed the time with each call, so any starting point will do and nothing
    // really waits.
    const SteadyTime now = SteadyTime{} + 1s;
    agent.StartGathering({kA4}, {}, now);
    stun::Message request(stun::Method::Binding, stun::Class::Request, stun::TransactionID{1, 2, 3});
    // The username of a check is the receiver's ufrag, a colon, then the sender's. Ours therefore
    // comes first.
    request.AddUsername("ourufrag:peer");
    request.AddPriority(1);
    // One step either side of our own value is the narrowest difference possible. If ours were
    // 100, the peer would claim 99 when ours is to be larger and 101 when it is to be smaller.
    const uint64_t theirs = c.oursLarger ? agent.TieBreaker() - 1 : agent.TieBreaker() + 1;
    // The peer claims the role we hold, which is what makes the conflict: ICE-CONTROLLED against a
    // controlled agent, ICE-CONTROLLING against a controlling one.
    if (c.ours == Role::Controlled) {
      request.AddICEControlled(theirs);
    } else {
      request.AddICEControlling(theirs);
    }
    const auto bytes = request.Encode(stun::KeyOf("ourpasswordourpasswordourpasswor"));
    agent.HandleReceive(Receive{kA4, kB4, bytes, now});
    auto out = agent.PollTransmit();
    ASSERT_TRUE(out) << c.name;
    auto response = stun::Message::Decode(out->bytes).value();
    EXPECT_EQ(response.cls() == stun::Class::ErrorResponse, c.want487) << c.name;
    if (c.want487) {
      EXPECT_EQ(response.ErrorResponseCode()->code, 487) << c.name;
      EXPECT_TRUE(response.CheckIntegrity(stun::KeyOf("ourpasswordourpasswordourpasswor"))) << c.name;
    } else {
      // A success response reports the address the request came from. Finding kB4 here shows that
      // the check was processed normally after the switch.
      EXPECT_EQ(response.XORMappedAddress(), kB4) << c.name;
    }
    EXPECT_EQ(agent.role(), c.after) << c.name;
  }
}

TEST(ICEAgent, UnauthenticatedChecksAreRefused) {
  ICEAgentConfig config = Config(Role::Controlled, 31);
  config.localUfrag = "ourufrag";
  config.localPassword = "ourpasswordourpasswordourpasswor";
  struct Case {
    const char* name;
    const char* username;  // nullptr: none
    const char* key;       // nullptr: no MESSAGE-INTEGRITY
    int wantCode;
  };
  // Missing attributes make the request malformed and give 400. Attributes that are present but do
  // not match our ufrag or password give 401.
  const Case cases[] = {
      {"no username", nullptr, "ourpasswordourpasswordourpasswor", 400},
      {"no integrity", "ourufrag:peer", nullptr, 400},
      {"someone else's ufrag", "other:peer", "ourpasswordourpasswordourpasswor", 401},
      {"wrong password", "ourufrag:peer", "guess", 401},
  };
  for (const Case& c : cases) {
    // The config is copied for each case, so every agent starts fresh and no state carries over
    // from the previous request.
    ICEAgent agent(config);
    const SteadyTime now = SteadyTime{} + 1s;
    agent.StartGathering({kA4}, {}, now);
    stun::Message request(stun::Method::Binding, stun::Class::Request, stun::TransactionID{9});
    if (c.username) request.AddUsername(c.username);
    // We are controlled and the sender claims to be controlling, so there is no role conflict to
    // hide the authentication result. USE-CANDIDATE makes the request one that would nominate a
    // pair if it were accepted.
    request.AddICEControlling(1);
    request.AddUseCandidate();
    // An empty key encodes the message without MESSAGE-INTEGRITY, which is what the "no integrity"
    // case needs.
    const auto bytes = request.Encode(c.key ? stun::KeyOf(c.key) : std::span<const uint8_t>{});
    agent.HandleReceive(Receive{kA4, kB4, bytes, now});
    auto out = agent.PollTransmit();
    ASSERT_TRUE(out) << c.name;
    auto response = stun::Message::Decode(out->bytes).value();
    ASSERT_EQ(response.cls(), stun::Class::ErrorResponse) << c.name;
    EXPECT_EQ(response.ErrorResponseCode()->code, c.wantCode) << c.name;
    // The error response was the only datagram queued. Together with the empty pair list and the
    // unchanged state, this shows that a refused check leaves no trace in the agent.
    EXPECT_FALSE(agent.PollTransmit()) << c.name;  // no triggered check
    EXPECT_EQ(agent.Pairs().size(), 0u) << c.name;
    EXPECT_EQ(agent.State(), ConnectionState::New) << c.name;
  }
}

TEST(ICEAgent, IgnoredRemoteCandidates) {
  ICEAgent agent(Config(Role::Controlled, 41));
  const SteadyTime now = SteadyTime{} + 1s;
  agent.StartGathering({kA4, kA6}, {}, now);
  agent.SetRemoteCredentials("peer", "peerpasswordpeerpasswordpeerpass", now);
  struct Case {
    const char* text;
    bool used;
  };
  // Refused in turn: an mDNS name, an ordinary host name, a TCP candidate, component 2 and the
  // unspecified address. The last two rows are usable, and the final one also shows that the
  // transport name is matched without regard to case.
  const Case cases[] = {
      {"candidate:1 1 udp 2113937151 4b6e6d2c-1f0d-4ca2-9e6e-8d3a9b1f0c11.local 54400 typ host", false},
      {"candidate:2 1 udp 2113937151 viewer.example.org 54400 typ host", false},
      {"candidate:3 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active", false},
      {"candidate:4 2 udp 2130706430 10.0.0.2 6001 typ host", false},
      {"candidate:5 1 udp 2130706431 0.0.0.0 6000 typ host", false},
      {"candidate:6 1 udp 2130706431 10.0.0.2 6000 typ host", true},
      {"candidate:7 1 UDP 2130706431 fd00::2 6000 typ host", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent.AddRemoteCandidate(Candidate::Parse(c.text).value(), now), c.used) << c.text;
  }
  // Two local and two remote addresses could make four combinations, but IPv4 pairs only with IPv4
  // and IPv6 only with IPv6.
  EXPECT_EQ(agent.Pairs().size(), 2u);  // one per family, nothing for the rest
  EXPECT_EQ(agent.State(), ConnectionState::Checking);
}

// Signalled and peer-reflexive candidates share one bound; a known address
// is still updated when the bound is reached, and checks from a new one are
// answered without being stored.
TEST(ICEAgent, RemoteCandidatesAreBounded) {
  ICEAgentConfig config = Config(Role::Controlled, 43);
  config.localUfrag = "ourufrag";
  config.localPassword = "ourpasswordourpasswordourpasswor";
  ICEAgent agent(config);
  const SteadyTime now = SteadyTime{} + 1s;
  agent.StartGathering({kA4}, {}, now);
  agent.SetRemoteCredentials("peer", "peerpasswordpeerpasswordpeerpass", now);
  const auto candidate = [](int i, const char* type) {
    return Candidate::Parse(Cat("candidate:", i, " 1 udp ", 1000 + i, " 10.0.", i / 200, ".", 1 + i % 200,
                                " 6000 typ ", type))
        .value();
  };
  for (int i = 0; i < static_cast<int>(ICEAgent::kMaxRemoteCandidates); ++i) {
    ASSERT_TRUE(agent.AddRemoteCandidate(candidate(i, "host"), now)) << i;
  }
  const int over = static_cast<int>(ICEAgent::kMaxRemoteCandidates);
  EXPECT_FALSE(agent.AddRemoteCandidate(candidate(over, "host"), now));
  EXPECT_TRUE(agent.AddRemoteCandidate(candidate(0, "srflx"), now));  // a known address
  EXPECT_EQ(agent.RemoteCandidateCount(), ICEAgent::kMaxRemoteCandidates);

  // A check from an unknown address: answered, no candidate, no pair.
  const net::SocketAddress stranger = Addr("10.0.9.9:7000");
  stun::Message request(stun::Method::Binding, stun::Class::Request, stun::TransactionID{5});
  request.AddUsername("ourufrag:peer");
  request.AddICEControlling(1);
  const auto bytes = request.Encode(stun::KeyOf(config.localPassword));
  agent.HandleReceive(Receive{kA4, stranger, bytes, now});
  bool answered = false;
  // The agent has credentials and a full list of candidates, so its own checks may be queued
  // beside the answer. The loop drains everything and looks only at what goes to the stranger.
  while (auto out = agent.PollTransmit()) {
    if (out->remote != stranger) continue;
    const auto response = stun::Message::Decode(out->bytes).value();
    answered = answered || response.cls() == stun::Class::SuccessResponse;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(agent.RemoteCandidateCount(), ICEAgent::kMaxRemoteCandidates);
  EXPECT_FALSE(agent.Pairs().Find(kA4, stranger));
}

// A remote address counts as the peer's once either side's check on it has
// worked: ours answered, or the peer's answered by us (its check may
// succeed first, and it speaks DTLS right after). Unauthenticated checks
// and addresses no check reached do not count.
TEST(ICEAgent, ARemoteIsCheckedOnceEitherSidesCheckWorks) {
  struct Case {
    const char* name;
    const char* lost;  // whose Binding requests are lost: "A" (ours) or "B"
  };
  for (const Case c : {Case{"the peer's check answered", "A"}, Case{"our check answered", "B"}}) {
    SCOPED_TRACE(c.name);
    Harness h(Config(Role::Controlled, 61), {kA4}, Config(Role::Controlling, 62), {kB4});
    // Only the requests of one side are lost; responses pass. With "A" lost, B's checks still
    // arrive and are answered, but ours can never succeed. With "B" lost it is the other way
    // round.
    h.drop = [&](const Peer& from, const Transmit& t) {
      auto m = stun::Message::Decode(t.bytes);
      return from.name == c.lost && m.ok() && m->cls() == stun::Class::Request;
    };
    h.Gather(h.a);
    h.Gather(h.b);
    h.ExchangeCredentials();
    EXPECT_FALSE(h.a.agent->IsCheckedRemote(kB4));
    h.Signal(h.a, h.b);
    h.Signal(h.b, h.a);
    // The username is right but the key is wrong, and the source is kB6, which B neither owns nor
    // signals. This check is thus the only thing that could get kB6 counted, and it must not.
    stun::Message forged(stun::Method::Binding, stun::Class::Request, stun::TransactionID{7});
    forged.AddUsername(Cat(h.a.agent->LocalCredentials().ufrag, ":x"));
    h.Inject(h.a, kA4, kB6, forged.Encode(stun::KeyOf("guess")));
    ASSERT_TRUE(h.RunUntil([&] { return h.a.agent->IsCheckedRemote(kB4); }, 2s));
    // Read at the moment kB4 first counts. When our requests are lost the pair cannot have
    // succeeded, so the peer's check alone was enough.
    const bool oursSucceeded = h.a.agent->Pairs()[*h.a.agent->Pairs().Find(kA4, kB4)].state == PairState::Succeeded;
    EXPECT_EQ(oursSucceeded, std::string(c.lost) == "B");
    EXPECT_FALSE(h.a.agent->IsCheckedRemote(kB6));
    // Same IP address as B but another port: the whole socket address has to match.
    EXPECT_FALSE(h.a.agent->IsCheckedRemote(Addr("10.0.0.2:6001")));
  }
}

// An unanswered check is retransmitted after 0.5, 1, then 1.6 s (capped)
// and its pair fails after the seventh transmission's wait; with nothing
// else to try the agent fails.
TEST(ICEAgent, UnansweredChecksBackOffThenFail) {
  Harness h(Config(Role::Controlled, 51), {kA4}, Config(Role::Controlling, 52), {kB4});
  // Everything is lost in both directions, yet the requests still appear in A's record of what it
  // sent, which is what the test reads below.
  h.drop = [](const Peer&, const Transmit&) { return true; };
  h.Gather(h.a);
  h.ExchangeCredentials();
  h.Signal(h.b, h.a);  // B gathered nothing: no candidates
  h.a.agent->AddRemoteCandidate(Candidate::Parse("candidate:1 1 udp 2130706431 10.0.0.2 6000 typ host").value(), h.now);
  h.a.agent->SetRemoteEndOfCandidates(h.now);
  h.Flush();
  ASSERT_TRUE(h.RunUntil([&] { return h.a.agent->State() == ConnectionState::Failed; }, 20s));
  const auto checks = h.a.RequestsTo(kB4);
  ASSERT_EQ(checks.size(), 7u);
  const SteadyTime t0 = checks[0].first;
  // Running sums of the waits: 0.5, then 1, then 1.6 s each time, as doubling to 2 s would exceed
  // the cap. That gives 0.5, 1.5, 3.1, 4.7, 6.3 and 7.9 s after the first transmission. One more
  // wait of 1.6 s leads to the failure at 9.5 s.
  const std::vector<Nanoseconds> want = {0ms, 500ms, 1500ms, 3100ms, 4700ms, 6300ms, 7900ms};
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].first - t0, want[i]) << "transmission " << i;
    EXPECT_EQ(checks[i].second.transactionID(), checks[0].second.transactionID());  // same transaction
  }
  EXPECT_EQ(*h.a.FirstTimeIn(ConnectionState::Failed) - t0, 9500ms);
  EXPECT_EQ(h.a.agent->Pairs()[0].state, PairState::Failed);
  h.RunFor(1s);
  EXPECT_EQ(h.a.RequestsTo(kB4).size(), 7u);  // nothing after failing
}

TEST(ICEAgent, KeepAlivesEveryTwoSecondsOnTheSelectedPair) {
  Harness h = Connected();
  const SteadyTime start = h.now;
  h.RunFor(10s);
  std::vector<SteadyTime> keepAlives;
  // Requests up to the starting moment belong to connection setup and have their own spacing, so
  // only later ones are measured.
  for (const auto& [t, m] : h.a.RequestsTo(kB4)) {
    if (t > start) keepAlives.push_back(t);
  }
  // Ten seconds hold about five keep-alives. Asking for four leaves room for where in the cycle
  // the window begins, and keeps the spacing loop from passing on an empty list.
  ASSERT_GE(keepAlives.size(), 4u);
  for (size_t i = 1; i < keepAlives.size(); ++i) EXPECT_EQ(keepAlives[i] - keepAlives[i - 1], 2s);
  EXPECT_EQ(h.a.agent->State(), ConnectionState::Connected);
}

struct SilenceCase {
  const char* name;
  Nanoseconds silence;  // B -> A dropped for this long (max: for good)
  bool nonSTUNTrickle;  // B keeps sending non-STUN bytes during the silence
  std::vector<std::pair<Nanoseconds, ConnectionState>> want;  // after the last delivery
};

class ICEAgentLiveness : public TestWithParam<SilenceCase> {};

TEST_P(ICEAgentLiveness, StatesFollowWhatArrives) {
  const SilenceCase& sc = GetParam();
  Harness h = Connected();
  h.RunFor(1s);
  const SteadyTime silenceStart = h.now;
  h.drop = [&](const Peer& from, const Transmit& t) {
    // Only B's datagrams are affected, and only until the silence ends. A's own keep-alives still
    // reach B throughout.
    if (&from != &h.b || h.now >= silenceStart + sc.silence) return false;
    // Only STUN is dropped: with the trickle on, media keeps flowing.
    return !sc.nonSTUNTrickle || stun::IsSTUN(t.bytes);
  };
  // The agent can only count from the last datagram it received, which may be earlier than the
  // start of the silence. The expected times are therefore measured from here.
  const SteadyTime lastHeard = *h.a.lastDelivered;
  // States reached while connecting are skipped by index, so only changes after this point are
  // compared.
  const size_t before = h.a.States().size();
  for (Nanoseconds t = 0s; t < 40s; t += Harness::kTick) {
    // True once a second, provided the ticks land on whole seconds after the start of the silence.
    if (sc.nonSTUNTrickle && (h.now - silenceStart) % 1s == 0s) {
      // The first byte, 0x80, has its top bit set, while a STUN message starts with two zero bits.
      // The agent must therefore take this as non-STUN data.
      h.Inject(h.a, kA4, kB4, {0x80, 0x60, 0x00, 0x01});  // an RTP-looking datagram
    }
    h.Tick();
  }
  const auto states = h.a.States();
  std::vector<std::pair<Nanoseconds, ConnectionState>> got;
  for (size_t i = before; i < states.size(); ++i) got.emplace_back(states[i].first - lastHeard, states[i].second);
  ASSERT_EQ(got.size(), sc.want.size()) << sc.name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, sc.want[i].second) << sc.name << " #" << i;
    // Within one tick of the expected time (a returning packet comes with
    // B's next keep-alive or answer, up to 2 s later).
    const Nanoseconds slack = sc.want[i].second == ConnectionState::Connected ? 2s : Harness::kTick;
    EXPECT_GE(got[i].first, sc.want[i].first) << sc.name << " #" << i;
    EXPECT_LE(got[i].first, sc.want[i].first + slack) << sc.name << " #" << i;
  }
}

// Half of the maximum stands for "for good" because the value is added to a time point, and the
// full maximum would overflow. The 40 s run goes past the 30 s failure mark, so the empty list in
// the last case means no state change at all.
INSTANTIATE_TEST_SUITE_P(
    Silences, ICEAgentLiveness,
    Values(SilenceCase{"ForGood", Nanoseconds::max() / 2, false,
                       {{5s, ConnectionState::Disconnected}, {30s, ConnectionState::Failed}}},
           SilenceCase{"BackAfterTwelveSeconds", 12s, false,
                       {{5s, ConnectionState::Disconnected}, {12s, ConnectionState::Connected}}},
           SilenceCase{"NonSTUNKeepsItAlive", Nanoseconds::max() / 2, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct GatherCase {
  const char* name;
  std::vector<net::SocketAddress> servers;
  std::vector<const char*> wantSrflx;  // addresses, in order
  Nanoseconds wantCompleteAfter;
};

class ICEAgentGathering : public TestWithParam<GatherCase> {};

TEST_P(ICEAgentGathering, ServerReflexiveCandidatesAndCompletion) {
  const GatherCase& gc = GetParam();
  Harness h(Config(Role::Controlled, 61), {kA4, kA6}, Config(Role::Controlling, 62), {kB4});
  // NAT in front of A for IPv4; IPv6 is not translated.
  auto nat = [](const net::SocketAddress& a) { return a.IsIPv4() ? Addr("203.0.113.1:40000") : a; };
  // Four kinds of server: one that sees the NAT's usual mapping, one that sees a different
  // mapping, one that never answers, and an IPv6 one that sees the host address unchanged.
  h.servers[Addr("198.51.100.1:3478")].map = nat;
  h.servers[Addr("198.51.100.2:19302")].map = [](const net::SocketAddress&) { return Addr("203.0.113.9:41000"); };
  h.servers[Addr("198.51.100.3:3478")].reachable = false;
  h.servers[Addr("[2001:db8::3478]:3478")].map = nat;
  const SteadyTime start = h.now;
  h.Gather(h.a, gc.servers);
  ASSERT_TRUE(h.RunUntil([&] { return h.a.GatheringCompleteAt().has_value(); }, 10s));
  EXPECT_EQ(*h.a.GatheringCompleteAt() - start, gc.wantCompleteAfter) << gc.name;
  std::vector<std::string> srflx;
  for (const Candidate& c : h.a.LocalCandidateEvents()) {
    if (c.type != CandidateType::ServerReflexive) continue;
    srflx.push_back(Cat(c.address, ':', c.port));
    // The base is A's IPv4 host address in every case, since the IPv6 address is not translated
    // and so yields no server-reflexive candidate.
    EXPECT_EQ(c.relatedAddress, "10.0.0.1");
    EXPECT_EQ(c.relatedPort, 5000);
  }
  EXPECT_EQ(srflx, std::vector<std::string>(gc.wantSrflx.begin(), gc.wantSrflx.end())) << gc.name;
  // Nothing after the end of gathering.
  const size_t events = h.a.events.size();
  h.RunFor(5s);
  EXPECT_EQ(h.a.events.size(), events);
}

// Answers take no simulated time, so one server completes at 0 s. A second distinct server costs
// one 50 ms pacing slot, while the same server listed twice costs none. A server that never
// answers holds completion back until the 3 s deadline.
INSTANTIATE_TEST_SUITE_P(
    Servers, ICEAgentGathering,
    Values(GatherCase{"None", {}, {}, 0s},
           GatherCase{"OneServer", {Addr("198.51.100.1:3478")}, {"203.0.113.1:40000"}, 0s},
           GatherCase{"TwoServersTwoMappings",
                      {Addr("198.51.100.1:3478"), Addr("198.51.100.2:19302")},
                      {"203.0.113.1:40000", "203.0.113.9:41000"},
                      50ms},
           GatherCase{"SameMappingTwice",
                      {Addr("198.51.100.1:3478"), Addr("198.51.100.1:3478")},
                      {"203.0.113.1:40000"},
                      0s},
           GatherCase{"UnreachableServerTimesOut",
                      {Addr("198.51.100.1:3478"), Addr("198.51.100.3:3478")},
                      {"203.0.113.1:40000"},
                      3s},
           GatherCase{"IPv6ServerWithoutNATAddsNothing", {Addr("[2001:db8::3478]:3478")}, {}, 0s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ICEAgent, UnreachableServerIsRetriedUntilTheDeadline) {
  Harness h(Config(Role::Controlled, 71), {kA4}, Config(Role::Controlling, 72), {kB4});
  h.servers[Addr("198.51.100.3:3478")].reachable = false;
  h.Gather(h.a, {Addr("198.51.100.3:3478")});
  // Running well past the 3 s deadline gives a fourth request the chance to show up if
  // retransmission did not stop.
  h.RunFor(5s);
  // Sent at 0, 0.5 and 1.5 s; the next would be at 3.1 s, past the deadline.
  EXPECT_EQ(h.servers[Addr("198.51.100.3:3478")].requests, 3);
}

TEST(ICEAgent, CloseStopsEverything) {
  Harness h = Connected();
  h.a.agent->Close(h.now);
  h.Flush();
  EXPECT_EQ(h.a.agent->State(), ConnectionState::Closed);
  EXPECT_EQ(h.a.States().back().second, ConnectionState::Closed);
  // The largest time point means that no timer is pending, so the caller has nothing to wake up
  // for.
  EXPECT_EQ(h.a.agent->PollTimeout(), SteadyTime::max());
  // Counted after the flush, so anything queued by closing is already included. B is still running
  // and goes on sending checks during the next 10 s, and A must not answer those either.
  const size_t sent = h.a.sent.size();
  h.RunFor(10s);
  EXPECT_EQ(h.a.sent.size(), sent);
  EXPECT_EQ(h.a.agent->State(), ConnectionState::Closed);
}

TEST(ICEAgent, PollOutputOrder) {
  ICEAgent agent(Config(Role::Controlled, 81));
  const SteadyTime now = SteadyTime{} + 1s;
  agent.StartGathering({kA4}, {Addr("198.51.100.1:3478")}, now);
  // Transmits first (the STUN request leaves at once), then events (the
  // host candidate), then the time to come back: the retransmission.
  EXPECT_TRUE(std::holds_alternative<Transmit>(agent.PollOutput()));
  EXPECT_TRUE(std::holds_alternative<Event>(agent.PollOutput()));
  // Each call hands out one item, and a Timeout comes only when no transmit or event is left. A
  // caller can therefore loop until it sees one and then sleep until that time.
  auto t = agent.PollOutput();
  ASSERT_TRUE(std::holds_alternative<Timeout>(t));
  EXPECT_EQ(std::get<Timeout>(t).at, now + 500ms);
}

}  // namespace
}  // namespace tavrin::rtc::ice
