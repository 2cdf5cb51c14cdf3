// The UDP socket edge on Winsock 2. The arriving address comes from
// WSARecvMsg with IP_PKTINFO / IPV6_PKTINFO, the source address of a reply
// goes out the same way through WSASendMsg.
#include "rtc/net/UDPSocket.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "common/Str.h"
#include "rtc/net/win/Winsock.h"

namespace tavrin::rtc::net {

namespace {

// More than a 16-bit UDP length can describe, so an ordinary datagram fits the receive buffer.
constexpr size_t kMaxDatagram = 65536;
constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);  // SIO_UDP_CONNRESET

// Takes Winsock's last error for this thread, so it has to run before closesocket or another call
// replaces it.
Error lastError(std::string_view what) { return win::SocketError(what, ::WSAGetLastError()); }

bool setInt(SOCKET s, int level, int name, DWORD value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// WSARecvMsg is an extension function, looked up through the socket.
LPFN_WSARECVMSG recvMsgFunction(SOCKET s) {
  // The GUID names the function wanted, and the call writes its address into fn. A failed lookup
  // gives null, which Receive reports as an error.
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

// Returns a bound, non-blocking socket that the caller must close. Failures after its creation
// close it here.
Result<SOCKET> openSocket(bool ipv6, uint16_t port) {
  SOCKET s = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastError("socket");
  bool ok = true;
  if (ipv6) {
    // Windows reports IPv4 datagrams on a dual-stack socket with IP_PKTINFO,
    // IPv6 ones with IPV6_PKTINFO: both are needed.
    ok = setInt(s, IPPROTO_IPV6, IPV6_V6ONLY, 0) && setInt(s, IPPROTO_IPV6, IPV6_PKTINFO, 1);
    // Must be set before bind like the options above, so that no datagram is queued without its
    // arrival address.
    setInt(s, IPPROTO_IP, IP_PKTINFO, 1);
  } else {
    ok = setInt(s, IPPROTO_IP, IP_PKTINFO, 1);
  }
  // Without this an ICMP port-unreachable for an earlier send fails the
  // next receive with WSAECONNRESET, which is not about that datagram.
  BOOL reportResets = FALSE;
  // Winsock requires this count when no overlapped structure is passed, though its value is not
  // used.
  DWORD bytes = 0;
  ::WSAIoctl(s, kUdpConnReset, &reportResets, sizeof reportResets, nullptr, 0, &bytes, nullptr, nullptr);
  // Makes Receive come back with WSAEWOULDBLOCK when nothing waits, which is how a caller's read
  // loop ends.
  u_long nonBlocking = 1;
  if (!ok || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    Error e = lastError("setsockopt");
    ::closesocket(s);
    return e;
  }
  sockaddr_storage ss{};
  // The wildcard address takes datagrams for any local address; port 0 leaves the choice of port
  // to the system.
  const SocketAddress any = ipv6 ? SocketAddress::ParseIP("::", port).value() : SocketAddress::IPv4({}, port);
  const int len = static_cast<int>(any.ToSockaddr(&ss, ipv6));
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = lastError(Cat("bind ", any.ToString()));
    ::closesocket(s);
    return e;
  }
  return s;
}

SOCKET native(NativeSocket s) { return static_cast<SOCKET>(s); }

}  // namespace

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open(uint16_t port) {
  // Has to come before the first socket call, which would otherwise fail because Winsock is not
  // started.
  if (Error err = win::EnsureWinsock()) return Error::Wrap("open UDP socket: ", err);
  bool dualStack = true;
  auto s = openSocket(true, port);
  // The cause of the first failure does not matter: IPv4 is tried in each case, and if that fails
  // too, its error is the one returned.
  if (!s.ok()) {
    dualStack = false;
    s = openSocket(false, port);
    if (!s.ok()) return Error::Wrap("open UDP socket: ", s.error());
  }
  sockaddr_storage ss{};
  // Goes in as the room available and comes back as the length written.
  int len = sizeof ss;
  if (::getsockname(s.value(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    Error e = lastError("getsockname");
    ::closesocket(s.value());
    return e;
  }
  auto bound = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  // Differs from the requested port when that was 0. Receive later stamps this port on local
  // addresses, since packet info carries none.
  const uint16_t actualPort = bound.ok() ? bound->port() : port;
  // The object now owns the socket; up to this point the error paths must close it.
  std::unique_ptr<UDPSocket> u(new UDPSocket(static_cast<NativeSocket>(s.value()), actualPort, dualStack));
  u->buffer_.resize(kMaxDatagram);
  return u;
}

UDPSocket::~UDPSocket() {
  // SOCKET is unsigned, so a test for a negative value would not work here.
  if (native(fd_) != INVALID_SOCKET) ::closesocket(native(fd_));
}

Error UDPSocket::Send(const SocketAddress& local, const SocketAddress& remote, std::span<const uint8_t> bytes) {
  if (!dualStack_ && remote.IsIPv6()) return Error::New(Cat("no IPv6 on this socket for ", remote.ToString()));
  // A packet has one address family. An unspecified source skips this check and leaves the choice
  // to the system.
  if (!local.IsUnspecified() && local.family() != remote.family()) {
    return Error::New(Cat("cannot send from ", local.IPString(), " to ", remote.ToString()));
  }
  sockaddr_storage to{};
  // The dual-stack socket is an IPv6 socket, so an IPv4 destination has to be written in its
  // v4-mapped form there.
  const int toLen = static_cast<int>(remote.ToSockaddr(&to, dualStack_));
  // WSABUF has no const variant; sending only reads the bytes.
  WSABUF data{static_cast<ULONG>(bytes.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()))};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&to);
  msg.namelen = toLen;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  // Big enough for both branches: IN6_PKTINFO takes 20 bytes, IN_PKTINFO 8.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
  if (!local.IsUnspecified()) {
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(control);
    // The source's own family decides the form, not dualStack_ as in the POSIX version.
    if (local.IsIPv6()) {
      IN6_PKTINFO info{};
      std::memcpy(&info.ipi6_addr, local.bytes().data(), 16);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof info);
      std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
      // The header's cmsg_len excludes trailing padding, but the buffer length given to Winsock
      // includes it. Without a source, Control stays empty.
      msg.Control = WSABUF{static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), control};
    } else {
      // An IPv4 source is given as IP_PKTINFO, also on the dual-stack socket
      // (where the destination is v4-mapped).
      IN_PKTINFO info{};
      // The Windows structure has a single address field: the source when sending, the destination
      // when receiving. The interface index stays 0, so no interface is forced.
      std::memcpy(&info.ipi_addr, local.bytes().data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof info);
      std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
      msg.Control = WSABUF{static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), control};
    }
  }
  DWORD sent = 0;
  // The socket does not block, so a send that would have to wait also returns an error and the
  // datagram is not kept.
  if (::WSASendMsg(native(fd_), &msg, 0, &sent, nullptr, nullptr) != 0) return lastError(Cat("send to ", remote.ToString()));
  return Error();
}

Result<std::optional<Datagram>> UDPSocket::Receive() {
  // Looked up once, by the first Receive in the process, and then shared by all UDPSocket objects.
  // A null result is kept as well, so later calls return the same error.
  static LPFN_WSARECVMSG recvMsg = recvMsgFunction(native(fd_));
  if (recvMsg == nullptr) return Error::New("WSARecvMsg is not available");
  sockaddr_storage from{};
  WSABUF data{static_cast<ULONG>(buffer_.size()), reinterpret_cast<char*>(buffer_.data())};
  alignas(WSACMSGHDR) char control[256];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  // This length and the one in Control are overwritten with the sizes used, so they are set afresh
  // for each call.
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD n = 0;
  if (recvMsg(native(fd_), &msg, &n, nullptr, nullptr) != 0) {
    const int err = ::WSAGetLastError();
    // Nothing waiting is a normal outcome: an empty optional, on which UDPDriver::run ends its
    // burst.
    if (err == WSAEWOULDBLOCK) return std::optional<Datagram>();
    // A per-datagram error (a truncated one, say) leaves the socket usable.
    return win::SocketError("WSARecvMsg", err);
  }
  auto remote = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
  if (!remote.ok()) return std::optional<Datagram>();
  Datagram d;
  d.remote = remote.value();
  // Used if no packet info is found; Send treats this unspecified address as no chosen source.
  d.local = SocketAddress::IPv4({}, port_);
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 16> ip{};
      std::memcpy(ip.data(), &info.ipi6_addr, 16);
      d.local = SocketAddress::IPv6(ip, port_);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 4> ip{};
      std::memcpy(ip.data(), &info.ipi_addr, 4);
      d.local = SocketAddress::IPv4(ip, port_);
    }
  }
  // Copies just the n bytes received, since the next Receive overwrites buffer_.
  d.bytes.assign(buffer_.begin(), buffer_.begin() + n);
  return std::optional<Datagram>(std::move(d));
}

}  // namespace tavrin::rtc::net
