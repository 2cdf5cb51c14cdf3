// Server-reflexive gathering (RFC 8445 §5.1.1.2): one Binding request from
// every host base to every STUN server of its address family, retransmitted
// until answered or until the gathering deadline, after which the servers
// that stayed silent are given up on. Part of the ICE agent: it builds the
// requests, the agent paces and sends them and routes the responses back.
#pragma once

#include <optional>
#include <vector>

#include "rtc/ice/ICETypes.h"
#include "rtc/ice/Random.h"
#include "rtc/ice/Transaction.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::ice {

class Gatherer {
 public:
  struct Mapping {
    net::SocketAddress base;
    net::SocketAddress server;
    net::SocketAddress mapped;
  };

  // Requests are built now and wait for SendNext.
  void Start(const std::vector<net::SocketAddress>& bases, const std::vector<net::SocketAddress>& servers,
             Nanoseconds timeout, const RandomSource& random, SteadyTime now);

  bool Started() const { return started_; }
  // Every request answered or given up on.
  bool Done() const;
  bool HasUnsent() const;
  // The first transmission of the next request (paced by the agent).
  std::optional<Transmit> SendNext(SteadyTime now);
  // Retransmissions due and the end of the deadline.
  void HandleTimeout(SteadyTime now, std::vector<Transmit>& out);
  SteadyTime NextTimeout() const;

  // Whether the transaction is one of ours (answered or not).
  bool Owns(const stun::TransactionID& id) const;
  // A response to one of our requests; the mapping when it was a success.
  std::optional<Mapping> HandleResponse(const stun::Message& response);

 private:
  struct Request {
    stun::TransactionID id;
    net::SocketAddress base;
    net::SocketAddress server;
    std::vector<uint8_t> bytes;
    std::optional<RetransmitTimer> timer;  // set once first sent
    bool done = false;
  };
  std::vector<Request> requests_;  // in server order, so candidates come out in it
  bool started_ = false;
  SteadyTime deadline_{};
};

}  // namespace tavrin::rtc::ice
