// The one UDP socket of a peer connection. Dual-stack ([::]:port with
// IPV6_V6ONLY off) when the system has IPv6, IPv4 only otherwise. Every
// datagram is received with the local address it arrived on (IP_PKTINFO /
// IPV6_PKTINFO) and replies name that address as their source, so a check
// answered on one interface never leaves from another: ICE pairs are
// (local address, remote address) and the peer only accepts symmetric
// answers.
//
// Thread-safety: Send may be called from any thread (one sendmsg each);
// Receive from one thread at a time. Owns the descriptor (a file descriptor
// on POSIX, a SOCKET on Windows; both fit NativeSocket).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/Result.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::net {

struct Datagram {
  SocketAddress local;   // the address it was sent to (our side)
  SocketAddress remote;  // where it came from
  std::vector<uint8_t> bytes;
};

using NativeSocket = std::intptr_t;

class UDPSocket {
 public:
  // port 0 picks a free port.
  static Result<std::unique_ptr<UDPSocket>> Open(uint16_t port = 0);
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  uint16_t Port() const { return port_; }
  bool DualStack() const { return dualStack_; }
  NativeSocket Native() const { return fd_; }

  // Sends from the given local address (its port is ignored; an unspecified
  // address lets the kernel choose).
  Error Send(const SocketAddress& local, const SocketAddress& remote, std::span<const uint8_t> bytes);
  // Non-blocking: nullopt when nothing is waiting. Errors are real failures.
  Result<std::optional<Datagram>> Receive();

 private:
  UDPSocket(NativeSocket fd, uint16_t port, bool dualStack) : fd_(fd), port_(port), dualStack_(dualStack) {}
  NativeSocket fd_;
  uint16_t port_;
  bool dualStack_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tavrin::rtc::net
