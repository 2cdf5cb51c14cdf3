// Our ICE agent (RFC 8445 full ICE, one data stream, one component, UDP),
// sans-I/O: it is fed datagrams, candidates and the time, and hands back
// datagrams to send, events and the time it next wants to be called. No
// sockets, threads, clock or randomness of its own.
//
// An answerer runs it in the controlled role; it takes the controlling role
// when a role conflict says so (RFC 8445 §7.3.1.1), which is also how the
// tests build a peer out of the same class. Trickle ICE: remote candidates
// may come at any time, before or after the remote credentials.
//
// Liveness follows the peer-connection settings: keep-alive Binding requests
// on the selected pair every keepAliveInterval; "disconnected" once nothing
// at all arrived from the selected remote address for disconnectedTimeout,
// "failed" failedTimeout later, "connected" again as soon as something does.
//
// Relays (RFC 8656, TURN over UDP): one allocation per host base and TURN
// server; the relayed address becomes a relay candidate paired like any
// other. The agent wraps what leaves from a relayed candidate (Send
// indications, ChannelData once the selected pair's channel is bound) and
// unwraps what the server relays, so its user only ever sees datagrams to
// and from the peer: Send for the selected pair, and HandleReceive's
// result. A server that refuses or stays silent costs its candidates only.
//
// Threading: not thread-safe; one thread (the socket driver) calls it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/CheckList.h"
#include "rtc/ice/Gatherer.h"
#include "rtc/ice/ICETypes.h"
#include "rtc/ice/Random.h"
#include "rtc/ice/TURNAllocation.h"
#include "rtc/ice/Transaction.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::ice {

struct ICEAgentConfig {
  Role role = Role::Controlled;
  Nanoseconds disconnectedTimeout = std::chrono::seconds(5);
  Nanoseconds failedTimeout = std::chrono::seconds(25);  // on top of disconnectedTimeout
  Nanoseconds keepAliveInterval = std::chrono::seconds(2);
  Nanoseconds checkInterval = std::chrono::milliseconds(50);  // Ta, between new transactions
  Nanoseconds gatheringTimeout = std::chrono::seconds(3);     // silent STUN servers are given up after it
  // Controlling only: how long to wait for better pairs before nominating
  // the best valid one.
  Nanoseconds nominationDelay = std::chrono::milliseconds(500);
  RandomSource random;  // CryptoRandom() when unset; tests pass a seeded one
  // Fixed credentials; drawn from random when empty.
  std::string localUfrag;
  std::string localPassword;
};

struct Credentials {
  std::string ufrag;
  std::string password;
};

class ICEAgent {
 public:
  explicit ICEAgent(ICEAgentConfig config);
  ICEAgent(const ICEAgent&) = delete;
  ICEAgent& operator=(const ICEAgent&) = delete;

  const Credentials& LocalCredentials() const { return local_; }
  Role role() const { return role_; }
  uint64_t TieBreaker() const { return tieBreaker_; }
  ConnectionState State() const { return state_; }
  std::optional<SelectedPair> Selected() const;
  const std::vector<Candidate>& LocalCandidates() const { return localCandidates_; }
  const CheckList& Pairs() const { return checkList_; }
  bool GatheringDone() const { return gatheringDone_; }

  // Host candidates are hostAddresses (with the socket's port); a
  // server-reflexive one is sought from every STUN server address of the
  // same family, and a relayed one (with the server-reflexive address the
  // allocation reports) from every TURN server. Only the first call counts.
  void StartGathering(const std::vector<net::SocketAddress>& hostAddresses,
                      const std::vector<net::SocketAddress>& stunServers, SteadyTime now,
                      const std::vector<TURNServer>& turnServers = {});
  void SetRemoteCredentials(std::string ufrag, std::string password, SteadyTime now);
  // Remote candidates kept, peer-reflexive ones included. A browser signals
  // a dozen or so; past the bound a new address is neither stored nor
  // paired (its checks are still answered), as the check list could not
  // take its pairs anyway.
  static constexpr size_t kMaxRemoteCandidates = 100;

  // False when the candidate is ignored: mDNS or other host names, not UDP,
  // not component 1 (rtcp-mux: RTCP shares component 1), or a new address
  // when kMaxRemoteCandidates are already known.
  bool AddRemoteCandidate(const Candidate& candidate, SteadyTime now);
  size_t RemoteCandidateCount() const { return remotes_.size(); }
  // The peer has no more candidates (a=end-of-candidates): lets the check
  // list fail for good, and "completed" be reached.
  void SetRemoteEndOfCandidates(SteadyTime now);

  // Every datagram the socket received, STUN or not: all of them count as
  // signs of life; STUN ones are processed. Returns what is for the
  // application (DTLS, RTP, RTCP): the datagram itself, or for one relayed
  // by a TURN server its payload, from the peer's address to our relayed
  // one (bytes then valid until the next call). nullopt for ICE's own.
  std::optional<Receive> HandleReceive(const Receive& in);
  // The datagram that carries payload to the peer on the selected pair
  // (wrapped for the relay when our side of it is relayed); nullopt when no
  // pair is selected. Timed by the agent's last input.
  std::optional<Transmit> Send(std::vector<uint8_t> payload);
  // remote is known to be the peer: a check of ours to it succeeded, or we
  // answered an authenticated check of the peer's from it. The peer may
  // start DTLS as soon as its own check succeeds, before ours has; anyone
  // else who learnt our address can only be at an address neither side
  // checked.
  bool IsCheckedRemote(const net::SocketAddress& remote) const;
  void HandleTimeout(SteadyTime now);
  void Close(SteadyTime now);

  std::optional<Transmit> PollTransmit();
  std::optional<Event> PollEvent();
  SteadyTime PollTimeout() const;
  // Transmits first, then events, then the timeout.
  Output PollOutput();

 private:
  struct LocalCandidate {
    Candidate candidate;
    net::SocketAddress address;  // the base: where we send from (a relayed address for relays)
    uint16_t localPreference = 0;
    std::optional<size_t> relay;  // index in relays_ for relay candidates
  };
  struct Relay {
    std::unique_ptr<TURNAllocation> allocation;
    uint16_t localPreference = 0;  // its base's
    std::optional<size_t> local;   // its candidate once Ready
    bool lost = false;             // it failed after Ready
  };
  struct RemoteCandidate {
    Candidate candidate;
    net::SocketAddress address;
  };
  enum class TransactionKind { Check, KeepAlive };
  struct Transaction {
    TransactionKind kind;
    size_t pair;
    bool useCandidate;
    bool controlling;  // the role the request claimed
    std::vector<uint8_t> bytes;
    RetransmitTimer timer;
  };

  // Candidates and pairs.
  void addLocalHost(const net::SocketAddress& address, uint16_t localPreference);
  void addServerReflexive(const Gatherer::Mapping& mapping);
  std::optional<size_t> addRemote(Candidate candidate, const net::SocketAddress& address);
  void pairRemote(size_t remote);
  std::optional<size_t> localIndexOf(const net::SocketAddress& address) const;
  std::optional<size_t> remoteIndexOf(const net::SocketAddress& address) const;

  // STUN (ICEAgentSTUN.cpp).
  void handleSTUN(const Receive& in, const stun::Message& message);
  void handleRequest(const Receive& in, const stun::Message& request);
  void handleResponse(const Receive& in, const stun::Message& response);
  void handleCheckResponse(const Receive& in, const stun::Message& response, const Transaction& tx);
  void sendError(const Receive& in, const stun::Message& request, int code, std::string_view reason);
  void sendCheck(size_t pair, TransactionKind kind, SteadyTime now);
  bool resolveRoleConflict(const Receive& in, const stun::Message& request);
  void switchRole(Role role);

  // Timers and state.
  void pace(SteadyTime now);
  bool hasPacedWork() const;
  uint64_t checkFloor() const;
  void maybeNominate(SteadyTime now);
  void nominate(size_t pair);
  void select(size_t pair, SteadyTime now);
  void updateState(SteadyTime now);
  void setState(ConnectionState state);
  void checkGatheringDone();
  bool alive() const;

  // Relays (ICEAgentRelay.cpp).
  void startRelays(const std::vector<net::SocketAddress>& bases, const std::vector<TURNServer>& servers,
                   SteadyTime now);
  bool relaysSettled() const;
  void updateRelays();
  bool receive(const Receive& in);
  // Every datagram ICE itself sends goes through here: from a relayed
  // candidate it goes wrapped to the server.
  void transmit(Transmit t);
  std::optional<size_t> relayOf(const net::SocketAddress& local) const;

  ICEAgentConfig config_;
  Credentials local_;
  Credentials remote_;
  Role role_;
  uint64_t tieBreaker_;

  std::vector<LocalCandidate> locals_;      // host candidates: the bases pairs use
  std::vector<Candidate> localCandidates_;  // every signalled one, host and srflx
  std::vector<RemoteCandidate> remotes_;
  CheckList checkList_;
  Gatherer gatherer_;
  std::vector<Relay> relays_;
  std::map<stun::TransactionID, Transaction> transactions_;

  ConnectionState state_ = ConnectionState::New;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;
  bool remoteEndOfCandidates_ = false;
  std::optional<size_t> selected_;
  std::optional<SteadyTime> checkingSince_;
  std::optional<SteadyTime> firstValidAt_;
  SteadyTime lastReceived_{};  // from the selected pair's remote address
  SteadyTime nextKeepAlive_{};
  std::optional<SteadyTime> lastPacedSend_;
  SteadyTime lastNow_{};

  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
};

}  // namespace tavrin::rtc::ice
