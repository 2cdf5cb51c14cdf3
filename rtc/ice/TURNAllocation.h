// One TURN allocation over UDP (RFC 8656): the client side of a relayed
// transport address on one server, reached from one of our host bases.
// Part of the ICE agent and sans-I/O like it: datagrams from the server and
// the time go in, datagrams for the server come out (into the agent's
// queue).
//
// Allocate uses the long-term credential mechanism (RFC 8489 §9.2): the
// first request goes without credentials, the 401 brings REALM and NONCE,
// and every later request carries USERNAME, REALM, NONCE and
// MESSAGE-INTEGRITY; a 438 (stale nonce) is retried with the new NONCE. The
// allocation is refreshed a minute before it expires, permissions (one per
// peer IP, RFC 8656 §9) before their five minutes, channel bindings before
// their ten. Data to a peer goes as ChannelData once a channel is bound to
// it, as a Send indication before; the first datagram to a new peer IP asks
// for its permission and waits for it.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/ice/ICETypes.h"
#include "rtc/ice/Random.h"
#include "rtc/ice/Transaction.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::ice {

// A "turn:" server with its address resolved.
struct TURNServer {
  net::SocketAddress address;
  std::string username;
  std::string password;

  bool operator==(const TURNServer&) const = default;
};

class TURNAllocation {
 public:
  enum class State { Allocating, Ready, Failed, Closed };

  // What a datagram from the server was.
  enum class Verdict { NotOurs, Consumed, Relayed };
  struct Inbound {
    Verdict verdict = Verdict::NotOurs;
    net::SocketAddress peer;         // Relayed: who sent it to our relayed address
    std::span<const uint8_t> bytes;  // Relayed: valid until the next call
  };

  // Lifetimes: RFC 8656 §7.2 (allocation default), §9 (permission), §12
  // (channel binding).
  static constexpr Nanoseconds kDefaultLifetime = std::chrono::seconds(600);
  static constexpr Nanoseconds kPermissionLifetime = std::chrono::seconds(300);
  static constexpr Nanoseconds kChannelLifetime = std::chrono::seconds(600);
  static constexpr Nanoseconds kRefreshMargin = std::chrono::seconds(60);
  // Datagrams held per peer IP while its permission is being installed.
  static constexpr size_t kMaxQueued = 16;

  TURNAllocation(net::SocketAddress base, TURNServer server, RandomSource random, std::deque<Transmit>& out);
  TURNAllocation(const TURNAllocation&) = delete;
  TURNAllocation& operator=(const TURNAllocation&) = delete;

  // Sends the first Allocate. A server that has not granted the
  // allocation by giveUpAt is given up on.
  void Start(SteadyTime now, SteadyTime giveUpAt);

  State state() const { return state_; }
  const net::SocketAddress& base() const { return base_; }
  const TURNServer& server() const { return server_; }
  // Valid once Ready.
  const net::SocketAddress& relayed() const { return relayed_; }
  const net::SocketAddress& mapped() const { return mapped_; }
  // The last error the server answered with (0 when none).
  int lastErrorCode() const { return lastErrorCode_; }

  // Whether a datagram from remote to local travelled on our 5-tuple.
  bool Owns(const net::SocketAddress& local, const net::SocketAddress& remote) const {
    return local == base_ && remote == server_.address;
  }
  Inbound HandleReceive(std::span<const uint8_t> datagram, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  SteadyTime NextTimeout() const;

  // The datagram that carries payload to peer through the server, or
  // nullopt when it waits for the peer's permission or cannot be sent
  // (not Ready). Held datagrams are queued for the server later.
  std::optional<Transmit> SendTo(const net::SocketAddress& peer, std::span<const uint8_t> payload, SteadyTime now);
  // Binds a channel to peer (once); data for it then goes as ChannelData.
  void BindChannel(const net::SocketAddress& peer, SteadyTime now);
  bool ChannelBound(const net::SocketAddress& peer) const;
  // Releases the allocation (Refresh with LIFETIME 0, sent once).
  void Close(SteadyTime now);

 private:
  enum class Kind { Allocate, Refresh, CreatePermission, ChannelBind };
  struct Request {
    Kind kind = Kind::Allocate;
    net::SocketAddress peer;  // CreatePermission, ChannelBind
    uint16_t channel = 0;     // ChannelBind
  };
  struct Pending {
    Request request;
    std::vector<uint8_t> bytes;
    RetransmitTimer timer;
    bool authenticated = false;
    int staleRetries = 0;
  };
  struct Permission {
    bool installed = false;
    bool requesting = false;
    std::optional<SteadyTime> refreshAt;
    std::deque<std::pair<net::SocketAddress, std::vector<uint8_t>>> held;  // peer, payload
  };
  struct Channel {
    uint16_t number = 0;
    net::SocketAddress peer;
    bool bound = false;
    bool requesting = false;
    std::optional<SteadyTime> refreshAt;
  };

  static stun::Method methodOf(Kind kind);
  void send(const Request& request, SteadyTime now, int staleRetries = 0);
  std::vector<uint8_t> build(const Request& request, const stun::TransactionID& id) const;
  void handleResponse(const stun::Message& response, SteadyTime now);
  void handleError(const Pending& pending, const stun::Message& response, SteadyTime now);
  void succeeded(const Pending& pending, const stun::Message& response, SteadyTime now);
  void failed(const Request& request);
  void permissionGranted(const net::SocketAddress& peer, SteadyTime now);
  std::optional<Transmit> wrap(const net::SocketAddress& peer, std::span<const uint8_t> payload);
  Channel* channelFor(const net::SocketAddress& peer);
  const Channel* channelFor(const net::SocketAddress& peer) const;
  static std::string ipKey(const net::SocketAddress& peer) { return peer.IPString(); }

  const net::SocketAddress base_;
  const TURNServer server_;
  RandomSource random_;
  std::deque<Transmit>& out_;

  State state_ = State::Allocating;
  SteadyTime giveUpAt_ = SteadyTime::max();
  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;
  net::SocketAddress relayed_;
  net::SocketAddress mapped_;
  std::optional<SteadyTime> refreshAt_;
  bool refreshing_ = false;
  int lastErrorCode_ = 0;

  std::map<stun::TransactionID, Pending> transactions_;
  std::map<std::string, Permission> permissions_;
  std::vector<Channel> channels_;
  uint16_t nextChannel_ = 0x4000;  // stun::turn::kMinChannel
  std::vector<uint8_t> inbound_;  // a Data indication's payload
};

}  // namespace tavrin::rtc::ice
