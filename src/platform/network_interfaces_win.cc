/*
 * Lists interfaces and unicast addresses on Windows from one GetAdaptersAddresses table, fetched
 * again on each call. Interfaces carry the adapter's friendly name. Address lookup finds its
 * adapter by comparing that name, so two adapters sharing a name resolve to the first. Flags are
 * derived from the operational status and the interface type.
 */
#include "platform/network_interfaces.h"

// winsock2 before windows.h, which the adapter list needs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/ip_text.h"
#include "platform/win_text.h"

namespace orvak::platform {
namespace {

// The adapter list, with room grown until it fits.
Result<std::vector<unsigned char>> AdapterTable() {
  // The first try uses 16 KiB. On overflow the call writes the needed size into `size`, so the
  // next resize fits unless the list grew meanwhile. Four tries bound the loop.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_SUCCESS) return buffer;
    // Having no adapters gives an empty table, which First turns into a null start, so the loops
    // run zero times.
    if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
    if (rc != ERROR_BUFFER_OVERFLOW) return Fail("route ip+net: GetAdaptersAddresses: " + SystemErrorText(rc));
  }
  return Fail("route ip+net: GetAdaptersAddresses: the adapter list keeps growing");
}

const IP_ADAPTER_ADDRESSES* First(const std::vector<unsigned char>& table) {
  return table.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.data());
}

uint32_t Flags(const IP_ADAPTER_ADDRESSES& a) {
  uint32_t flags = 0;
  // An adapter that is operationally up counts as both up and running.
  if (a.OperStatus == IfOperStatusUp) flags |= kInterfaceUp | kInterfaceRunning;
  // The type decides broadcast, point-to-point and loopback; types not listed get none of these
  // and no multicast.
  switch (a.IfType) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
      flags |= kInterfaceBroadcast | kInterfaceMulticast;
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      flags |= kInterfacePointToPoint | kInterfaceMulticast;
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags |= kInterfaceLoopback | kInterfaceMulticast;
      break;
    case IF_TYPE_ATM:
      flags |= kInterfaceBroadcast | kInterfacePointToPoint | kInterfaceMulticast;
      break;
    default:
      break;
  }
  // Adapters marked as taking no multicast lose that flag, whatever their type.
  if (a.Flags & IP_ADAPTER_NO_MULTICAST) flags &= ~static_cast<uint32_t>(kInterfaceMulticast);
  return flags;
}

}  // namespace

Result<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  auto table = AdapterTable();
  if (!table) return std::unexpected(table.error());
  std::vector<NetworkInterface> list;
  for (const IP_ADAPTER_ADDRESSES* a = First(*table); a != nullptr; a = a->Next) {
    NetworkInterface iface;
    iface.name = Narrow(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    // The largest value means "not known".
    iface.mtu = a->Mtu == 0xffffffffu ? -1 : static_cast<int64_t>(a->Mtu);
    // A zero PhysicalAddressLength leaves the hardware address empty.
    iface.hardware_address.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    iface.flags = Flags(*a);
    list.push_back(std::move(iface));
  }
  return list;
}

Result<std::vector<InterfaceAddress>> UnicastAddresses(const NetworkInterface& iface) {
  auto table = AdapterTable();
  if (!table) return std::unexpected(table.error());
  for (const IP_ADAPTER_ADDRESSES* a = First(*table); a != nullptr; a = a->Next) {
    // Adapters match by narrowed friendly name, and a missing name compares as empty.
    if (Narrow(a->FriendlyName != nullptr ? a->FriendlyName : L"") != iface.name) continue;
    std::vector<InterfaceAddress> out;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      IpBytes ip;
      if (sa->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      // The on-link prefix length is always set, so every address listed here carries a prefix.
      out.push_back({FormatIp(ip), static_cast<int>(u->OnLinkPrefixLength)});
    }
    return out;
  }
  return Fail("route ip+net: no such network interface");
}

}  // namespace orvak::platform
