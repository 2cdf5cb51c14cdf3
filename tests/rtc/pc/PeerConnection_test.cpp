// The peer connection as its callers see it: operations in and out of
// order, offers it must refuse, a whole session against an offerer of our
// own over loopback, and handlers that call back into it.
//
// Every wait is on a condition with a generous bound; nothing sleeps. A
// "prompt" bound only separates an answer from a hang (the hub's own
// internal bound is 30 s), it is not a speed goal: sanitizer builds under
// ctest -j2 on a loaded machine are slow.
#include "rtc/pc/PeerConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/Str.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/net/UDPSocket.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "tests/rtc/pc/TestAPI.h"
#include "tests/rtc/pc/TestSamples.h"

namespace tavrin::rtc {
namespace {

using namespace std::chrono_literals;
using sdp::RTCSessionDescription;
using sdp::SDPType;
using testing::DeltaFrame;
using testing::Keyframe;
using testing::LoopbackOfferer;
using testing::NewTrack;

constexpr auto kPrompt = 60s;
constexpr auto kConnectBound = 20s;

SteadyTime within(Nanoseconds d) { return SteadyClock::now() + d; }

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/tests/rtc/sdp/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string withoutLine(std::string sdp, const std::string& prefix) {
  const size_t pos = sdp.find(prefix);
  EXPECT_NE(pos, std::string::npos) << "no " << prefix;
  if (pos != std::string::npos) sdp.erase(pos, sdp.find('\n', pos) + 1 - pos);
  return sdp;
}

// H.264 registered on 96; the offerer maps it to 102, and the answer must follow it.
std::unique_ptr<API> makeAPI() { return testing::TestAPI(testing::LoopbackSettings()); }

std::unique_ptr<PeerConnection> newPeer(const API& api, uint64_t seed = 1) {
  PeerConnectionOptions options;
  auto rng = std::make_shared<std::mt19937_64>(seed);
  options.random = [rng] { return (*rng)(); };
  Result<std::unique_ptr<PeerConnection>> pc = PeerConnection::Create(api, {}, options);
  EXPECT_TRUE(pc) << pc.error().Message();
  return pc ? std::move(pc.value()) : nullptr;
}

// Runs op and fails the test when it did not come back promptly.
template <class F>
auto prompt(F&& op) {
  const SteadyTime start = SteadyClock::now();
  auto out = op();
  EXPECT_LT(SteadyClock::now() - start, kPrompt) << "an operation took long enough to look like a hang";
  return out;
}

std::string messageOf(const Error& err) { return err ? err.Message() : ""; }

// What the handlers saw, and on which threads. Shared with the handlers
// (std::shared_ptr): a handler may still run after a Close made from inside
// another one returned.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::vector<ice::ConnectionState> iceStates;
  std::vector<ice::Candidate> candidates;
  std::vector<ice::ICECandidateInit> inits;  // filled by onCandidate hooks that want them
  bool endOfCandidates = false;
  std::set<std::thread::id> threads;
  // Extra work done inside the handler, outside the recorder's lock.
  std::function<void(const ice::Candidate&)> onCandidate;
  std::function<void(PeerConnectionState)> onState;

  static std::shared_ptr<Recorder> Attach(PeerConnection& pc) {
    auto r = std::make_shared<Recorder>();
    pc.OnICECandidate([r](std::optional<ice::Candidate> c) {
      if (c && r->onCandidate) r->onCandidate(*c);
      r->update([&] {
        if (c) {
          r->candidates.push_back(*c);
        } else {
          r->endOfCandidates = true;
        }
      });
    });
    pc.OnConnectionStateChange([r](PeerConnectionState s) {
      if (r->onState) r->onState(s);
      r->update([&] { r->states.push_back(s); });
    });
    pc.OnICEConnectionStateChange([r](ice::ConnectionState s) { r->update([&] { r->iceStates.push_back(s); }); });
    return r;
  }

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      f();
    }
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred, SteadyTime deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, pred);
  }
  bool SawState(PeerConnectionState s) { return std::find(states.begin(), states.end(), s) != states.end(); }
  bool SawICE(ice::ConnectionState s) { return std::find(iceStates.begin(), iceStates.end(), s) != iceStates.end(); }
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<API> api_ = makeAPI();
  const std::string minimal_ = readFixture("minimal.sdp");

  // Offer, answer and local description, as a caller does them.
  void negotiate(PeerConnection& pc, const std::string& offer) {
    ASSERT_FALSE(pc.SetRemoteDescription({SDPType::Offer, offer}));
    Result<RTCSessionDescription> answer = pc.CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_FALSE(pc.SetLocalDescription(*answer));
  }
};

// ---- operations out of order -----------------------------------------------

TEST_F(PeerConnectionTest, OperationsOutOfOrderFailWithAClearError) {
  // Each case starts from a fresh peer connection, runs its steps (which
  // must succeed) and then the operation under test.
  struct Context {
    PeerConnection& pc;
    const std::string& offer;
    std::optional<RTCSessionDescription> answer;
  };
  using Step = std::function<Error(Context&)>;
  const Step setOffer = [](Context& c) { return c.pc.SetRemoteDescription({SDPType::Offer, c.offer}); };
  const Step createAnswer = [](Context& c) {
    Result<RTCSessionDescription> a = c.pc.CreateAnswer();
    if (!a) return a.error();
    c.answer = *a;
    return Error();
  };
  const Step setAnswer = [](Context& c) { return c.pc.SetLocalDescription(*c.answer); };
  const Step addTrack = [](Context& c) { return c.pc.AddTrack(NewTrack()).error(); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Step op;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"CreateAnswer before the remote offer", {}, createAnswer, "cannot create an answer without a remote offer"},
      {"SetLocalDescription before any offer",
       {},
       [](Context& c) { return c.pc.SetLocalDescription({SDPType::Answer, "v=0\r\n"}); },
       "cannot set a local answer before creating one"},
      {"SetLocalDescription before CreateAnswer",
       {setOffer},
       [](Context& c) { return c.pc.SetLocalDescription({SDPType::Answer, c.offer}); },
       "cannot set a local answer before creating one"},
      {"SetLocalDescription of an offer",
       {setOffer, createAnswer},
       [](Context& c) { return c.pc.SetLocalDescription({SDPType::Offer, c.answer->SDP}); },
       "only an answer can be set as local description"},
      {"SetLocalDescription of another answer",
       {setOffer, createAnswer},
       [](Context& c) { return c.pc.SetLocalDescription({SDPType::Answer, c.answer->SDP + "a=x-extra\r\n"}); },
       "the local description differs from the created answer"},
      {"AddICECandidate before the remote offer",
       {},
       [](Context& c) {
         return c.pc.AddICECandidate({"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, std::nullopt});
       },
       "cannot add an ICE candidate before the remote description"},
      {"a remote answer",
       {},
       [](Context& c) { return c.pc.SetRemoteDescription({SDPType::Answer, c.offer}); },
       "cannot set a remote answer: this peer only answers"},
      {"a remote pranswer",
       {},
       [](Context& c) { return c.pc.SetRemoteDescription({SDPType::PrAnswer, c.offer}); },
       "cannot set a remote pranswer: this peer only answers"},
      {"a second offer", {setOffer}, setOffer, "a remote offer is already set"},
      {"a second offer after the answer", {setOffer, createAnswer, setAnswer}, setOffer,
       "a remote offer is already set"},
      {"AddTrack after CreateAnswer", {setOffer, createAnswer}, addTrack,
       "tracks must be added before the answer is created"},
      {"AddTrack after SetLocalDescription", {setOffer, createAnswer, setAnswer}, addTrack,
       "tracks must be added before the answer is created"},
      {"a second track", {addTrack}, addTrack, "only one track per peer connection is supported"},
      {"no track", {}, [](Context& c) { return c.pc.AddTrack(nullptr).error(); }, "no track"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<PeerConnection> pc = newPeer(*api_);
    ASSERT_TRUE(pc);
    Context ctx{*pc, minimal_, std::nullopt};
    for (const Step& step : tc.steps) ASSERT_EQ(messageOf(step(ctx)), "");
    EXPECT_EQ(messageOf(prompt([&] { return tc.op(ctx); })), tc.wantError);
    // A refused operation leaves the peer connection as it was.
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::New);
    EXPECT_FALSE(prompt([&] { return pc->Close(); }));
  }
}

TEST_F(PeerConnectionTest, TheSameTrackTwiceIsRefused) {
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  const auto track = NewTrack();
  ASSERT_TRUE(pc->AddTrack(track));
  EXPECT_EQ(messageOf(pc->AddTrack(track).error()), "the track is already added");
}

// After SetLocalDescription the answer is part of the session: the viewer
// has it, and DTLS checks against its fingerprint. A later CreateAnswer is
// refused (W3C: stable state) and must not replace what LocalDescription
// reports. Before that, answering again is allowed and the latest counts.
TEST_F(PeerConnectionTest, CreateAnswerAfterSetLocalDescriptionKeepsTheSessionAnswer) {
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  ASSERT_FALSE(pc->SetRemoteDescription({SDPType::Offer, minimal_}));
  Result<RTCSessionDescription> first = pc->CreateAnswer();
  Result<RTCSessionDescription> latest = pc->CreateAnswer();
  ASSERT_TRUE(first && latest);
  ASSERT_NE(first->SDP, latest->SDP);  // a new session ID each time
  EXPECT_EQ(messageOf(pc->SetLocalDescription(*first)), "the local description differs from the created answer");
  ASSERT_FALSE(pc->SetLocalDescription(*latest));
  ASSERT_TRUE(pc->GatheringComplete().WaitUntil(within(kPrompt)));
  const std::optional<RTCSessionDescription> before = pc->LocalDescription();
  ASSERT_TRUE(before);
  EXPECT_EQ(messageOf(prompt([&] { return pc->CreateAnswer(); }).error()),
            "cannot create an answer: the local answer is already set");
  const std::optional<RTCSessionDescription> after = pc->LocalDescription();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->SDP, before->SDP);
}

// ---- Close -------------------------------------------------------------------

TEST_F(PeerConnectionTest, CloseIsIdempotentAndEveryLaterOperationFailsPromptly) {
  for (const bool negotiated : {false, true}) {
    SCOPED_TRACE(negotiated ? "after negotiation" : "fresh");
    std::unique_ptr<PeerConnection> pc = newPeer(*api_);
    const auto recorder = Recorder::Attach(*pc);
    std::optional<RTCSessionDescription> answer;
    if (negotiated) {
      ASSERT_NO_FATAL_FAILURE(negotiate(*pc, minimal_));
      answer = pc->LocalDescription();
      ASSERT_TRUE(answer);
    }
    EXPECT_FALSE(prompt([&] { return pc->Close(); }));
    EXPECT_FALSE(prompt([&] { return pc->Close(); }));
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    {
      std::lock_guard lock(recorder->mu);
      EXPECT_EQ(recorder->states, std::vector{PeerConnectionState::Closed});
    }

    const std::string closed = "peer connection is closed";
    EXPECT_EQ(messageOf(prompt([&] { return pc->SetRemoteDescription({SDPType::Offer, minimal_}); })), closed);
    EXPECT_EQ(messageOf(prompt([&] { return pc->CreateAnswer(); }).error()), closed);
    EXPECT_EQ(messageOf(prompt([&] {
                return pc->SetLocalDescription(answer.value_or(RTCSessionDescription{SDPType::Answer, "v=0\r\n"}));
              })),
              closed);
    EXPECT_EQ(messageOf(prompt([&] {
                return pc->AddICECandidate({"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, std::nullopt});
              })),
              closed);
    EXPECT_EQ(messageOf(prompt([&] { return pc->AddTrack(NewTrack()); }).error()), closed);
    EXPECT_FALSE(prompt([&] { return pc->LocalDescription(); }));
    const ice::Candidate host = ice::Candidate::Parse("candidate:1 1 udp 2130706431 127.0.0.1 9 typ host").value();
    EXPECT_EQ(prompt([&] { return pc->ToCandidateInit(host); }).candidate, host.ToString());
  }
}

// Two threads close the peer connection and one of them destroys it right
// after its Close returned. The second Close used to return while the first
// was still stopping the socket thread, and the destruction freed the
// driver under it (a heap-use-after-free under AddressSanitizer).
TEST_F(PeerConnectionTest, ConcurrentClosesThenDestructionAreSafe) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<PeerConnection> pc = newPeer(*api_, static_cast<uint64_t>(round) + 1);
    ASSERT_TRUE(pc);
    const auto recorder = Recorder::Attach(*pc);
    ASSERT_NO_FATAL_FAILURE(negotiate(*pc, minimal_));
    PeerConnection* shared = pc.get();  // the other thread's view: no owner
    std::thread other([shared] { EXPECT_FALSE(shared->Close()); });
    // The other Close is under way once the state is "closed" (its last
    // task ran; it is still stopping the threads). Ours comes second and
    // must not return before that one is done with the members.
    const SteadyTime deadline = within(60s);
    while (pc->ConnectionState() != PeerConnectionState::Closed && SteadyClock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(pc->Close());
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    pc.reset();
    other.join();
  }
}

TEST_F(PeerConnectionTest, CreateChecksTheConfiguration) {
  struct Case {
    std::string name;
    Configuration config;
  };
  const std::vector<Case> cases = {
      {"unparsable URL", {{{{"stun:"}, "", ""}}}},
      {"unknown scheme", {{{{"http://example.org"}, "", ""}}}},
      {"TURN without credentials", {{{{"turn:127.0.0.1:3478"}, "", ""}}}},
      {"server without URLs", {{{{}, "user", "pass"}}}},
  };
  for (const Case& tc : cases) {
    EXPECT_FALSE(PeerConnection::Create(*api_, tc.config)) << tc.name;
  }
  // Valid: a STUN server that never answers (given up after the gathering
  // timeout, so gathering still ends) and a TURN server with credentials
  // (validated, not gathered from yet).
  Result<std::unique_ptr<PeerConnection>> pc =
      PeerConnection::Create(*api_, {{{{"stun:127.0.0.1:9"}, "", ""}, {{"turn:127.0.0.1:3478"}, "u", "p"}}});
  ASSERT_TRUE(pc) << pc.error().Message();
  ASSERT_NO_FATAL_FAILURE(negotiate(**pc, minimal_));
  EXPECT_TRUE((*pc)->GatheringComplete().WaitUntil(within(10s)));
}

// ---- offers ------------------------------------------------------------------

TEST_F(PeerConnectionTest, BogusOffersAreRefusedPromptly) {
  const std::string planB = readFixture("planb_two_tracks.sdp");
  struct Case {
    std::string name;
    std::string sdp;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"empty", "", "invalid remote description"},
      {"garbage", "hello, this is not SDP\r\n", "invalid remote description"},
      {"binary", std::string("\0\x01\xff\xfe v=0", 8), "invalid remote description"},
      {"Plan B", planB, "invalid remote description: Plan B SDP is not supported"},
      {"no fingerprint", withoutLine(minimal_, "a=fingerprint:"), "invalid remote description"},
      {"no ICE credentials", withoutLine(withoutLine(minimal_, "a=ice-ufrag:"), "a=ice-pwd:"),
       "invalid remote description"},
      {"truncated", minimal_.substr(0, 200), "invalid remote description"},
  };
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Error err = prompt([&] { return pc->SetRemoteDescription({SDPType::Offer, tc.sdp}); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(tc.wantPrefix)) << err.Message();
    EXPECT_FALSE(pc->CreateAnswer());
  }
  // None of them counted as the remote offer: a good one is still taken.
  EXPECT_FALSE(pc->SetRemoteDescription({SDPType::Offer, minimal_}));
}

// The self-test's offer: accepted, answered, gathered for; with no remote
// candidate and an all-zero fingerprint nothing ever connects, and closing
// is still prompt.
TEST_F(PeerConnectionTest, TheSelfTestOfferIsAnsweredAndNeverConnects) {
  ASSERT_EQ(minimal_.size(), 474u);
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  const auto track = NewTrack();
  ASSERT_TRUE(pc->AddTrack(track));
  const auto recorder = Recorder::Attach(*pc);
  ASSERT_FALSE(prompt([&] { return pc->SetRemoteDescription({SDPType::Offer, minimal_}); }));
  Result<RTCSessionDescription> answer = prompt([&] { return pc->CreateAnswer(); });
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Type, SDPType::Answer);
  for (const std::string& want : std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "a=setup:active\r\n", "a=sendrecv\r\n",
                                 "a=fingerprint:sha-256 ", "a=msid:screen video\r\n",
                                 Cat("a=ssrc:", track->SSRC(), " ")}) {
    EXPECT_NE(answer->SDP.find(want), std::string::npos) << want << " in\n" << answer->SDP;
  }
  ASSERT_FALSE(prompt([&] { return pc->SetLocalDescription(*answer); }));
  // Setting the same answer again changes nothing.
  EXPECT_FALSE(prompt([&] { return pc->SetLocalDescription(*answer); }));

  ASSERT_TRUE(pc->GatheringComplete().WaitUntil(within(kPrompt)));
  const std::optional<RTCSessionDescription> local = pc->LocalDescription();
  ASSERT_TRUE(local);
  EXPECT_NE(local->SDP.find("a=candidate:"), std::string::npos) << local->SDP;
  EXPECT_NE(local->SDP.find("a=end-of-candidates"), std::string::npos) << local->SDP;
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->endOfCandidates; }, within(kPrompt)));
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_FALSE(recorder->candidates.empty());
    // Every trickled candidate is in the local description.
    for (const auto& c : recorder->candidates) EXPECT_NE(local->SDP.find(c.ToString()), std::string::npos);
    EXPECT_TRUE(recorder->states.empty());
  }
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::New);
  EXPECT_FALSE(prompt([&] { return pc->Close(); }));
}

TEST_F(PeerConnectionTest, AddICECandidateTakesUsableCandidatesAndRefusesBrokenOnes) {
  struct Case {
    std::string name;
    ice::ICECandidateInit init;
    bool wantError;
  };
  const std::vector<Case> cases = {
      {"host", {"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", std::nullopt, std::nullopt}, false},
      {"by index only", {"candidate:2 1 udp 2130706431 127.0.0.1 10 typ host", std::nullopt, 0, std::nullopt},
       false},
      {"mDNS name (ignored)",
       {"candidate:3 1 udp 2130706431 0d4c4a2b-1d5e-4ad0-8d3e-6e1f6a1b2c3d.local 9 typ host", "0", 0, std::nullopt},
       false},
      {"TCP (ignored)", {"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "0", 0, std::nullopt},
       false},
      {"end of candidates", {"", "0", 0, std::nullopt}, false},
      {"garbage", {"candidate:nonsense", "0", 0, std::nullopt}, true},
      {"no section", {"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", std::nullopt, std::nullopt, std::nullopt},
       true},
  };
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  ASSERT_FALSE(pc->SetRemoteDescription({SDPType::Offer, minimal_}));
  for (const Case& tc : cases) {
    const Error err = prompt([&] { return pc->AddICECandidate(tc.init); });
    EXPECT_EQ(static_cast<bool>(err), tc.wantError) << tc.name << ": " << messageOf(err);
  }
}

// ---- handlers ----------------------------------------------------------------

// A handler may call any operation, Close included, without a deadlock; the
// events already queued (the closed states) are still delivered.
TEST_F(PeerConnectionTest, HandlersRunOffTheCallersThreadAndMayCloseThePeerConnection) {
  // A remote candidate nobody answers: ICE starts checking, the peer
  // connection goes "connecting", and nothing else happens.
  Result<std::unique_ptr<net::UDPSocket>> silent = net::UDPSocket::Open(0);
  ASSERT_TRUE(silent);
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  PeerConnection* raw = pc.get();
  const auto recorder = Recorder::Attach(*pc);
  struct FromHandler {
    std::optional<ice::ICECandidateInit> init;
    std::optional<PeerConnectionState> stateSeen;
    bool localDescription = false;
    Error closeError = Error::New("not called");
  };
  auto fromHandler = std::make_shared<FromHandler>();
  recorder->onCandidate = [raw, fromHandler](const ice::Candidate& c) {
    if (!fromHandler->init) fromHandler->init = raw->ToCandidateInit(c);
  };
  recorder->onState = [raw, fromHandler](PeerConnectionState s) {
    if (s != PeerConnectionState::Connecting) return;
    fromHandler->stateSeen = raw->ConnectionState();
    fromHandler->localDescription = raw->LocalDescription().has_value();
    fromHandler->closeError = raw->Close();
  };

  ASSERT_NO_FATAL_FAILURE(negotiate(*pc, minimal_));
  ASSERT_FALSE(pc->AddICECandidate(
      {Cat("candidate:1 1 udp 2130706431 127.0.0.1 ", (*silent)->Port(), " typ host"), "0", 0, std::nullopt}));
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->SawState(PeerConnectionState::Closed); },
                                within(kConnectBound)));
  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->SawICE(ice::ConnectionState::Closed); }, within(kPrompt)));
  // Nothing runs on the caller's thread; everything on one event thread.
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_FALSE(recorder->threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(recorder->threads.size(), 1u);
    EXPECT_EQ(recorder->states.back(), PeerConnectionState::Closed);
    EXPECT_EQ(recorder->iceStates.front(), ice::ConnectionState::Checking);
  }
  EXPECT_EQ(messageOf(fromHandler->closeError), "");
  EXPECT_TRUE(fromHandler->localDescription);
  ASSERT_TRUE(fromHandler->init);
  EXPECT_EQ(fromHandler->init->sdpMid, "0");
  EXPECT_EQ(fromHandler->init->sdpMLineIndex, 0);
  EXPECT_TRUE(fromHandler->init->usernameFragment);
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_EQ(messageOf(prompt([&] { return pc->CreateAnswer(); }).error()), "peer connection is closed");
  pc.reset();  // the destructor's Close after a Close from a handler
}

// The application frees what its handlers use once Close returns. That
// must hold when a handler is closing the peer connection at the same time
// (the helper closes on "failed" from a handler and on a stop request from
// its own thread): Close from outside the event thread returns only when no
// handler runs any more.
TEST_F(PeerConnectionTest, CloseWaitsForAHandlerThatIsClosingToo) {
  Result<std::unique_ptr<net::UDPSocket>> silent = net::UDPSocket::Open(0);
  ASSERT_TRUE(silent);
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  PeerConnection* raw = pc.get();
  const auto recorder = Recorder::Attach(*pc);
  struct Shared {
    OneShot handlerClosed;      // the handler's own Close returned
    OneShot outerCloseReturned;  // the test thread's Close returned
    OneShot handlerDone;
    std::atomic<bool> overlapped{false};
  };
  auto shared = std::make_shared<Shared>();
  recorder->onState = [raw, shared](PeerConnectionState s) {
    if (s != PeerConnectionState::Connecting) return;
    (void)raw->Close();
    shared->handlerClosed.Fire();
    // Still inside the handler: the outer Close must not return now. The
    // bound only keeps a correct implementation from waiting forever.
    if (shared->outerCloseReturned.WaitUntil(within(300ms))) shared->overlapped = true;
    shared->handlerDone.Fire();
  };
  ASSERT_NO_FATAL_FAILURE(negotiate(*pc, minimal_));
  ASSERT_FALSE(pc->AddICECandidate(
      {Cat("candidate:1 1 udp 2130706431 127.0.0.1 ", (*silent)->Port(), " typ host"), "0", 0, std::nullopt}));
  ASSERT_TRUE(shared->handlerClosed.WaitUntil(within(kConnectBound)));
  EXPECT_FALSE(prompt([&] { return pc->Close(); }));
  shared->outerCloseReturned.Fire();
  {
    // The queue was drained before Close returned: the closed states are in.
    std::lock_guard lock(recorder->mu);
    EXPECT_TRUE(recorder->SawState(PeerConnectionState::Closed));
    EXPECT_TRUE(recorder->SawICE(ice::ConnectionState::Closed));
  }
  ASSERT_TRUE(shared->handlerDone.WaitUntil(within(kPrompt)));
  EXPECT_FALSE(shared->overlapped) << "Close returned while a handler was still running";
}

// ---- a whole session over loopback -------------------------------------------

uint16_t sequenceOf(const std::vector<uint8_t>& srtp) { return static_cast<uint16_t>(srtp[2] << 8 | srtp[3]); }

// Our answerer against the offerer of LoopbackOfferer.h: ICE, DTLS and SRTP
// come up; samples go out as RTP with the negotiated payload type; NACK,
// PLI and the RTCP reader work; Close closes everything.
TEST_F(PeerConnectionTest, StreamsToALoopbackOffererOfOurOwn) {
  Result<std::unique_ptr<LoopbackOfferer>> created = LoopbackOfferer::Create();
  ASSERT_TRUE(created) << created.error().Message();
  LoopbackOfferer& offerer = **created;
  std::unique_ptr<PeerConnection> pc = newPeer(*api_);
  PeerConnection* raw = pc.get();
  const auto track = NewTrack();
  Result<std::shared_ptr<RTPSender>> sender = pc->AddTrack(track);
  ASSERT_TRUE(sender);
  auto keyframeRequested = std::make_shared<OneShot>();
  (*sender)->OnKeyframeRequest([keyframeRequested] { keyframeRequested->Fire(); });

  // The sender's RTCP reader, until the sender closes.
  struct ReadRTCP {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<rtcp::RTCPPacket>> compounds;
    Error end;
  };
  auto read = std::make_shared<ReadRTCP>();
  std::thread reader([read, s = *sender] {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      Result<size_t> n = s->ReadRTCP(buf);
      std::lock_guard lock(read->mu);
      if (!n) {
        read->end = n.error();
        break;
      }
      Result<std::vector<rtcp::RTCPPacket>> parsed = rtcp::ParseCompound({buf.data(), *n});
      if (parsed) read->compounds.push_back(*parsed);
      read->cv.notify_all();
    }
    read->cv.notify_all();
  });

  // Whatever fails, the peer connection is closed (which ends the reader)
  // before anything its handlers use goes away.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    pc->Close();
    reader.join();
  }};

  const auto recorder = Recorder::Attach(*pc);
  Recorder* rec = recorder.get();
  recorder->onCandidate = [&offerer, raw, rec](const ice::Candidate& c) {
    const ice::ICECandidateInit init = raw->ToCandidateInit(c);
    offerer.AddRemoteCandidate(c);
    std::lock_guard lock(rec->mu);
    rec->inits.push_back(init);
  };

  // Signalling: the offer, the offerer's candidate trickled, the answer.
  ASSERT_FALSE(pc->SetRemoteDescription({SDPType::Offer, offerer.OfferSDP()}));
  ASSERT_FALSE(pc->AddICECandidate(offerer.Candidate()));
  ASSERT_FALSE(pc->AddICECandidate({"", "0", 0, std::nullopt}));
  Result<RTCSessionDescription> answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  for (const std::string want : {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", "a=rtpmap:102 H264/90000\r\n",
                                 "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n", "a=setup:active\r\n"}) {
    EXPECT_NE(answer->SDP.find(want), std::string::npos) << want << " in\n" << answer->SDP;
  }
  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.SetAnswer(answer->SDP));
  ASSERT_TRUE(pc->GatheringComplete().WaitUntil(within(kPrompt)));
  // Candidates in the local description reach the offerer too (duplicates
  // of trickled ones change nothing).
  const std::optional<RTCSessionDescription> local = pc->LocalDescription();
  ASSERT_TRUE(local);
  size_t loopback = 0;
  for (size_t pos = local->SDP.find("a=candidate:"); pos != std::string::npos;
       pos = local->SDP.find("a=candidate:", pos + 1)) {
    Result<ice::Candidate> c = ice::Candidate::Parse(local->SDP.substr(pos, local->SDP.find('\r', pos) - pos));
    ASSERT_TRUE(c) << c.error().Message();
    loopback += offerer.AddRemoteCandidate(*c) ? 1 : 0;
  }
  EXPECT_GE(loopback, 1u) << local->SDP;

  // Connected on both sides.
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->SawState(PeerConnectionState::Connected); },
                                within(kConnectBound)))
      << "peer connection never connected";
  EXPECT_TRUE(recorder->WaitFor([&] { return recorder->SawICE(ice::ConnectionState::Connected); }, within(kPrompt)));
  ASSERT_TRUE(offerer.WaitFor([](const auto& o) { return o.dtlsState == dtls::DTLSState::Connected; },
                              within(kPrompt)));
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Connected);
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_EQ(recorder->states.front(), PeerConnectionState::Connecting);
    EXPECT_EQ(recorder->iceStates.front(), ice::ConnectionState::Checking);
    EXPECT_FALSE(recorder->threads.contains(std::this_thread::get_id()));
    ASSERT_FALSE(recorder->inits.empty());
    for (const auto& init : recorder->inits) {
      EXPECT_EQ(init.sdpMid, "0");
      EXPECT_EQ(init.sdpMLineIndex, 0);
    }
  }

  // Five samples at 15 frames/s; the second packet to arrive is lost.
  offerer.LoseRTPAt(1);
  constexpr int kSamples = 5;
  const Nanoseconds frame(66'666'666);
  const uint32_t firstTimestamp = track->NextTimestamp();
  ASSERT_FALSE(track->WriteSample({Keyframe(), frame}));
  for (int i = 1; i < kSamples; ++i) ASSERT_FALSE(track->WriteSample({DeltaFrame(static_cast<uint8_t>(i)), frame}));
  auto markers = [](const LoopbackOfferer::Observed& o) {
    return std::count_if(o.rtp.begin(), o.rtp.end(), [](const rtp::RTPPacket& p) { return p.marker; });
  };
  ASSERT_TRUE(offerer.WaitFor([&](const auto& o) { return markers(o) == kSamples && o.lost; }, within(kPrompt)));

  LoopbackOfferer::Observed seen = offerer.Snapshot();
  EXPECT_EQ(seen.unprotectFailures, 0u);
  const uint16_t lostSeq = sequenceOf(*seen.lost);
  // In sequence order, the lost packet's place left empty.
  std::map<uint16_t, rtp::RTPPacket> bySeq;  // by offset from the first
  const uint16_t firstSeq = seen.rtp.front().sequenceNumber;
  ASSERT_EQ(static_cast<uint16_t>(lostSeq - firstSeq), 1u);
  for (const rtp::RTPPacket& p : seen.rtp) {
    EXPECT_EQ(p.payloadType, LoopbackOfferer::kPayloadType);
    EXPECT_EQ(p.ssrc, track->SSRC());
    bySeq.emplace(static_cast<uint16_t>(p.sequenceNumber - firstSeq), p);
  }
  ASSERT_EQ(bySeq.size(), seen.rtp.size()) << "a sequence number came twice";
  ASSERT_EQ(bySeq.rbegin()->first, bySeq.size()) << "packets missing besides the lost one";
  std::vector<uint32_t> sampleTimestamps;
  for (const auto& [offset, p] : bySeq) {
    if (sampleTimestamps.empty() || sampleTimestamps.back() != p.timestamp) {
      sampleTimestamps.push_back(p.timestamp);
    }
    // The marker sits on the last packet of each sample, nowhere else.
    const auto next = bySeq.find(static_cast<uint16_t>(offset + 1));
    const bool lastOfSample = next == bySeq.end() ? offset + 1 != 1 : next->second.timestamp != p.timestamp;
    EXPECT_EQ(p.marker, lastOfSample) << "offset " << offset;
  }
  ASSERT_EQ(sampleTimestamps.size(), static_cast<size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) EXPECT_EQ(sampleTimestamps[i], firstTimestamp + 5999u * i);

  // A NACK for the lost packet brings it back exactly as it first went out.
  const uint32_t ssrc = track->SSRC();
  const std::vector<uint16_t> lost = {lostSeq};
  ASSERT_FALSE(offerer.SendRTCP({rtcp::GenericNACK::FromSequenceNumbers(LoopbackOfferer::kSSRC, ssrc, lost)}));
  ASSERT_TRUE(offerer.WaitFor(
      [&](const auto& o) {
        return std::any_of(o.rtp.begin(), o.rtp.end(), [&](const auto& p) { return p.sequenceNumber == lostSeq; });
      },
      within(kPrompt)));
  seen = offerer.Snapshot();
  EXPECT_EQ(seen.srtp.back(), *seen.lost);
  EXPECT_EQ(seen.rtp.back().sequenceNumber, lostSeq);

  // A PLI reaches the sender's key-frame handler.
  ASSERT_FALSE(offerer.SendRTCP({rtcp::PictureLossIndication{LoopbackOfferer::kSSRC, ssrc}}));
  EXPECT_TRUE(keyframeRequested->WaitUntil(within(kPrompt)));

  // The sender's reader got both compounds, decrypted.
  {
    std::unique_lock lock(read->mu);
    ASSERT_TRUE(read->cv.wait_until(lock, within(kPrompt), [&] { return read->compounds.size() >= 2; }));
    ASSERT_EQ(read->compounds[0].size(), 1u);
    const auto* nack = std::get_if<rtcp::GenericNACK>(&read->compounds[0][0]);
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->LostSequenceNumbers(), lost);
    ASSERT_EQ(read->compounds[1].size(), 1u);
    EXPECT_TRUE(std::holds_alternative<rtcp::PictureLossIndication>(read->compounds[1][0]));
  }

  // A sender report with an SDES CNAME about a second after the first packet.
  auto senderReport = [&](const LoopbackOfferer::Observed& o) -> const std::vector<rtcp::RTCPPacket>* {
    for (const auto& compound : o.rtcp) {
      if (compound.size() >= 2 && std::holds_alternative<rtcp::SenderReport>(compound[0]) &&
          std::holds_alternative<rtcp::SourceDescription>(compound[1])) {
        return &compound;
      }
    }
    return nullptr;
  };
  ASSERT_TRUE(offerer.WaitFor([&](const auto& o) { return senderReport(o) != nullptr; }, within(kPrompt)));
  seen = offerer.Snapshot();
  const auto& sr = std::get<rtcp::SenderReport>((*senderReport(seen))[0]);
  EXPECT_EQ(sr.ssrc, ssrc);
  EXPECT_EQ(sr.packetCount, bySeq.size() + 1);  // the retransmission is not counted

  // Close: closed states, the reader ends, the offerer hears close_notify.
  EXPECT_FALSE(prompt([&] { return pc->Close(); }));
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_EQ(recorder->states.back(), PeerConnectionState::Closed);
    EXPECT_EQ(recorder->iceStates.back(), ice::ConnectionState::Closed);
  }
  {
    std::unique_lock lock(read->mu);
    EXPECT_TRUE(read->cv.wait_until(lock, within(kPrompt), [&] { return static_cast<bool>(read->end); }));
    EXPECT_TRUE(read->end.IsEndOfStream()) << messageOf(read->end);
  }
  EXPECT_TRUE(offerer.WaitFor([](const auto& o) { return o.dtlsState == dtls::DTLSState::Closed; }, within(kPrompt)));
  // The capture loop may still write: harmless.
  EXPECT_FALSE(track->WriteSample({DeltaFrame(9), frame}));
}

}  // namespace
}  // namespace tavrin::rtc
