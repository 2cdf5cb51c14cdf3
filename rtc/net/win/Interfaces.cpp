/*
 * Lists the unicast addresses of the network adapters that are up, IPv4 ahead of IPv6 and with
 * port 0. It fetches the adapter list into one buffer, then walks its linked entries and applies
 * the filter to each address.
 */
#include "rtc/net/Interfaces.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/win/WinText.h"
#include "rtc/net/win/Winsock.h"

namespace tavrin::rtc::net {

Result<std::vector<InterfaceAddress>> EnumerateInterfaces(const InterfaceFilter& filter) {
  if (Error err = win::EnsureWinsock()) return err;
  const ULONG family = filter.includeIPv6 ? AF_UNSPEC : AF_INET;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is only known after a first try; adapters may appear
  // between two calls, hence the loop.
  std::vector<uint8_t> buf(16 * 1024);
  // Starts as an overflow so that the loop runs at least once. Each overflow reports the size
  // needed, and the buffer grows to it; if the fourth try still overflows, that becomes the
  // returned error.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = ::GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  // Having no addresses is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return win::SocketError("GetAdaptersAddresses", static_cast<int>(rc));

  std::vector<InterfaceAddress> v4, v6;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    const std::string name = a->FriendlyName != nullptr ? platform::win::Narrow(a->FriendlyName) : a->AdapterName;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto address = SocketAddress::FromSockaddr(u->Address.lpSockaddr);
      if (!address.ok()) continue;
      if (address->IsIPv6() && !filter.includeIPv6) continue;
      // Either sign is enough: a loopback adapter, or a loopback address on some other adapter.
      const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || address->IsLoopback();
      if (loopback && !filter.includeLoopback) continue;
      // Dropped whatever the filter says; link-local IPv4 addresses stay.
      if (address->IsIPv6() && address->IsLinkLocal()) continue;
      if (address->IsUnspecified()) continue;
      (address->IsIPv4() ? v4 : v6).push_back(InterfaceAddress{name, address->WithPort(0)});
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace tavrin::rtc::net
