/*
 * Opens a non-blocking UDP socket bound to the wildcard address and exchanges datagrams through
 * sendmsg and recvmsg, with the local address carried as packet-info control data. Open tries a
 * dual-stack IPv6 socket, falls back to IPv4, and records the outcome in dualStack_, which later
 * decides how Send encodes addresses. Receive reads into buffer_, copies the payload out and pairs
 * the arrival address with the bound port; passing that local address back to Send makes a reply
 * leave from the address the peer wrote to. Because buffer_ is reused, calls to Receive on one
 * socket must not overlap.
 */
#include "rtc/net/UDPSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Str.h"

namespace tavrin::rtc::net {

namespace {

// A UDP length field has 16 bits, so an ordinary datagram fits whole.
constexpr size_t kMaxDatagram = 65536;

// Reads errno, so call it before close or anything else that may overwrite the value.
Error sysError(std::string_view what) { return Error::New(Cat(what, ": ", std::strerror(errno))); }

bool setInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Dual-stack first; Result carries the fd or why it failed.
Result<int> openSocket(bool ipv6, uint16_t port) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket");
  bool ok = true;
  if (ipv6) {
    // IPV6_V6ONLY must be cleared before bind, or the socket would not take IPv4. If either option
    // fails the socket is given up, and Open goes on to IPv4.
    ok = setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) && setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    // For IPv4 datagrams on the dual-stack socket Linux reports IPV6_PKTINFO
    // with a mapped address; IP_PKTINFO as well keeps other kernels honest.
    setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  } else {
    ok = setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  }
  if (!ok) {
    Error e = sysError("setsockopt");
    close(fd);
    return e;
  }
  sockaddr_storage ss{};
  const SocketAddress any = ipv6 ? SocketAddress::ParseIP("::", port).value() : SocketAddress::IPv4({}, port);
  const unsigned len = any.ToSockaddr(&ss, ipv6);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = sysError(Cat("bind ", any.ToString()));
    close(fd);
    return e;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open(uint16_t port) {
  bool dualStack = true;
  auto fd = openSocket(true, port);
  // Any failure leads here, not just missing IPv6. If both attempts fail, the caller sees the
  // error of the second.
  if (!fd.ok()) {
    dualStack = false;
    fd = openSocket(false, port);
    if (!fd.ok()) return Error::Wrap("open UDP socket: ", fd.error());
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the system picks the port at bind, so the real one has to be read back; Receive
  // puts it into each local address.
  if (getsockname(fd.value(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    Error e = sysError("getsockname");
    close(fd.value());
    return e;
  }
  auto bound = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  const uint16_t actualPort = bound.ok() ? bound->port() : port;
  // From here the object owns the descriptor and its destructor closes it; the error paths above
  // have to close it themselves.
  std::unique_ptr<UDPSocket> s(new UDPSocket(NativeSocket{fd.value()}, actualPort, dualStack));
  s->buffer_.resize(kMaxDatagram);
  return s;
}

UDPSocket::~UDPSocket() {
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

Error UDPSocket::Send(const SocketAddress& local, const SocketAddress& remote, std::span<const uint8_t> bytes) {
  if (!dualStack_ && remote.IsIPv6()) return Error::New(Cat("no IPv6 on this socket for ", remote.ToString()));
  // One packet cannot mix address families. An unspecified local address passes, and the system
  // then chooses the source.
  if (!local.IsUnspecified() && local.family() != remote.family()) {
    return Error::New(Cat("cannot send from ", local.IPString(), " to ", remote.ToString()));
  }
  sockaddr_storage to{};
  const unsigned toLen = remote.ToSockaddr(&to, dualStack_);
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = toLen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized for the larger of the two structures: on Linux in6_pktinfo takes 20 bytes and in_pktinfo
  // 12, so either branch fits.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (!local.IsUnspecified()) {
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (dualStack_) {
      // A mapped IPv4 source works too: Linux turns it into the IPv4 source.
      in6_pktinfo info{};
      sockaddr_storage src{};
      local.ToSockaddr(&src, true);
      info.ipi6_addr = reinterpret_cast<sockaddr_in6*>(&src)->sin6_addr;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      msg.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
      in_pktinfo info{};
      // On sending, ipi_spec_dst is the field that names the source; Receive reads ipi_addr
      // instead, the destination in the arriving header. The interface index stays 0, which leaves
      // the interface to routing.
      std::memcpy(&info.ipi_spec_dst, local.bytes().data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      // cmsg_len leaves out the trailing padding, while msg_controllen counts it.
      msg.msg_controllen = CMSG_SPACE(sizeof info);
    }
  }
  for (;;) {
    const ssize_t n = sendmsg(static_cast<int>(fd_), &msg, MSG_NOSIGNAL);
    // A datagram is sent whole or not at all, so there is no remainder to loop over.
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer also ends here as an error; nothing is
    // queued for later.
    return sysError(Cat("send to ", remote.ToString()));
  }
}

Result<std::optional<Datagram>> UDPSocket::Receive() {
  sockaddr_storage from{};
  iovec iov{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) uint8_t control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    n = recvmsg(static_cast<int>(fd_), &msg, 0);
    // Zero is a valid result: an empty datagram, not an end of stream.
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
    return sysError("recvmsg");
  }
  auto remote = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
  if (!remote.ok()) return std::optional<Datagram>();  // not IP: nothing of ours
  Datagram d;
  d.remote = remote.value();
  // Stands when no packet info arrives: an unspecified address, for which Send lets the system
  // choose the source.
  d.local = SocketAddress::IPv4({}, port_);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 16> ip{};
      std::memcpy(ip.data(), &info.ipi6_addr, 16);
      d.local = SocketAddress::IPv6(ip, port_);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 4> ip{};
      std::memcpy(ip.data(), &info.ipi_addr, 4);
      d.local = SocketAddress::IPv4(ip, port_);
    }
  }
  d.bytes.assign(buffer_.begin(), buffer_.begin() + n);
  return std::optional<Datagram>(std::move(d));
}

}  // namespace tavrin::rtc::net
