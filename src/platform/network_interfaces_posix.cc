/*
 * Lists network interfaces and their unicast addresses. They come from the simulated machine's
 * interfaces.json or, when that file is absent, from the host through if_nameindex, ioctl and
 * getifaddrs. The choice is made anew on each public call, and every call rereads its source. The
 * file can therefore change between listing interfaces and asking for addresses. The two calls are
 * joined only by the interface name: address lookup searches for the name again and keeps nothing
 * from the list.
 */
#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "platform/files.h"
#include "platform/ip_text.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::platform {
namespace {

// These are the names accepted in a simulated interface's "flags" and the bit each sets; any name
// not listed here is rejected.
constexpr std::pair<const char*, uint32_t> kFlagNames[] = {
    {"up", kInterfaceUp},           {"broadcast", kInterfaceBroadcast}, {"loopback", kInterfaceLoopback},
    {"pointtopoint", kInterfacePointToPoint}, {"multicast", kInterfaceMulticast}, {"running", kInterfaceRunning},
};

std::filesystem::path SimFile() { return MachineDir() / "interfaces.json"; }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// At most three digits are allowed, so the later stoi cannot overflow; an empty text fails.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the simulated machine's interfaces ----

Result<std::vector<uint8_t>> ParseMac(std::string_view text) {
  std::vector<uint8_t> bytes;
  // An empty or absent "mac" means no hardware address, not an error.
  if (text.empty()) return bytes;
  size_t pos = 0;
  // Each round reads two hex digits, then expects the end or one ':' or '-'. "00:15:5d" gives
  // three bytes, separators may be mixed, and a trailing separator fails because the next pair is
  // missing.
  while (true) {
    if (pos + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos])) ||
        !std::isxdigit(static_cast<unsigned char>(text[pos + 1]))) {
      return Fail("interfaces: invalid hardware address \"" + std::string(text) + "\"");
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(pos, 2)), nullptr, 16)));
    pos += 2;
    if (pos == text.size()) return bytes;
    if (text[pos] != ':' && text[pos] != '-') return Fail("interfaces: invalid hardware address \"" + std::string(text) + "\"");
    ++pos;
  }
}

Result<json::Value> LoadSimFile() {
  auto text = ReadFile(SimFile());
  if (!text) return std::unexpected(text.error());
  auto doc = json::Parse(*text);
  // JSON syntax errors keep the parser's text behind an "interfaces: " prefix.
  if (!doc) return Fail("interfaces: " + doc.error().text());
  if (!doc->is_array()) return Fail("interfaces: the file must hold an array of interfaces");
  return *doc;
}

Result<NetworkInterface> SimInterface(const json::Value& v) {
  if (!v.is_object()) return Fail("interfaces: an interface must be an object");
  NetworkInterface iface;
  std::string mac;
  std::vector<std::string> flags;
  // Fields are decoded in order, and the first failure ends this interface with that field's
  // error.
  if (auto e = json::DecodeField(v, "name", iface.name)) return Fail("interfaces: " + e->text());
  if (auto e = json::DecodeField(v, "mtu", iface.mtu)) return Fail("interfaces: " + e->text());
  if (auto e = json::DecodeField(v, "mac", mac)) return Fail("interfaces: " + e->text());
  if (auto e = json::DecodeField(v, "flags", flags)) return Fail("interfaces: " + e->text());
  auto bytes = ParseMac(mac);
  if (!bytes) return std::unexpected(bytes.error());
  iface.hardware_address = *bytes;
  // Flags are ORed in, so a repeated name changes nothing.
  for (const auto& flag : flags) {
    auto it = std::find_if(std::begin(kFlagNames), std::end(kFlagNames),
                           [&](const auto& f) { return flag == f.first; });
    if (it == std::end(kFlagNames)) return Fail("interfaces: unknown flag \"" + flag + "\"");
    iface.flags |= it->second;
  }
  return iface;
}

Result<std::vector<NetworkInterface>> SimInterfaces() {
  auto doc = LoadSimFile();
  if (!doc) return std::unexpected(doc.error());
  std::vector<NetworkInterface> list;
  // One bad entry fails the whole list rather than being skipped.
  for (const auto& v : *doc) {
    auto iface = SimInterface(v);
    if (!iface) return std::unexpected(iface.error());
    list.push_back(std::move(*iface));
  }
  return list;
}

Result<std::vector<InterfaceAddress>> SimAddresses(const std::string& name) {
  auto doc = LoadSimFile();
  if (!doc) return std::unexpected(doc.error());
  for (const auto& v : *doc) {
    std::string this_name;
    // Entries whose name is missing, undecodable or different are passed over, and the first entry
    // with the name answers.
    if (json::DecodeField(v, "name", this_name) || this_name != name) continue;
    std::string failure;
    if (auto e = json::DecodeField(v, "addresses_error", failure)) return Fail("interfaces: " + e->text());
    // A non-empty "addresses_error" is returned exactly as written, without the "interfaces: "
    // prefix.
    if (!failure.empty()) return Fail(failure);
    std::vector<std::string> texts;
    if (auto e = json::DecodeField(v, "addresses", texts)) return Fail("interfaces: " + e->text());
    std::vector<InterfaceAddress> out;
    for (const auto& text : texts) {
      // The last slash splits off the prefix. The address part is kept as written and is not
      // rewritten into the standard text.
      size_t slash = text.rfind('/');
      if (slash == std::string::npos) {
        out.push_back({text, std::nullopt});
        continue;
      }
      std::string prefix = text.substr(slash + 1);
      if (!AllDigits(prefix)) return Fail("interfaces: invalid prefix in \"" + text + "\"");
      out.push_back({text.substr(0, slash), std::stoi(prefix)});
    }
    return out;
  }
  // This is reached only when no entry carries the name.
  return Fail("route ip+net: no such network interface");
}

// ---- the host's interfaces ----

int PrefixLength(const sockaddr* mask) {
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

Result<std::vector<NetworkInterface>> HostInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return Fail(Errno("route ip+net: netlinkrib"));
  std::vector<std::pair<unsigned, std::string>> indexed;
  // The list ends at the entry with index zero, and names are copied before the list is freed.
  for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) indexed.emplace_back(p->if_index, p->if_name);
  ::if_freenameindex(names);
  // Pairs sort by index first, which gives the machine's index order.
  std::sort(indexed.begin(), indexed.end());

  // The socket serves only as a handle for the MTU and flag ioctls below.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Fail(Errno("route ip+net: socket"));
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) {
    ::close(sock);
    return Fail(Errno("route ip+net: getifaddrs"));
  }

  std::vector<NetworkInterface> list;
  for (const auto& [index, name] : indexed) {
    NetworkInterface iface;
    iface.name = name;
    ifreq req{};
    // The zeroed request keeps its last name byte untouched, so the name stays terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // When an ioctl fails, the MTU or flags stay zero and the interface is still listed.
    if (::ioctl(sock, SIOCGIFMTU, &req) == 0) iface.mtu = req.ifr_mtu;
    if (::ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
      // Going through unsigned short keeps the flag bits without sign extension.
      unsigned f = static_cast<unsigned short>(req.ifr_flags);
      if (f & IFF_UP) iface.flags |= kInterfaceUp;
      if (f & IFF_BROADCAST) iface.flags |= kInterfaceBroadcast;
      if (f & IFF_LOOPBACK) iface.flags |= kInterfaceLoopback;
      if (f & IFF_POINTOPOINT) iface.flags |= kInterfacePointToPoint;
      if (f & IFF_MULTICAST) iface.flags |= kInterfaceMulticast;
      if (f & IFF_RUNNING) iface.flags |= kInterfaceRunning;
    }
    for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      // The hardware address comes from the interface's AF_PACKET entry, and only the first such
      // entry is looked at.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || name != a->ifa_name) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The length is clamped to the size of sll_addr.
      std::vector<uint8_t> mac(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      // An all-zero address (loopback) means none.
      if (std::any_of(mac.begin(), mac.end(), [](uint8_t b) { return b != 0; })) iface.hardware_address = mac;
      break;
    }
    list.push_back(std::move(iface));
  }
  ::freeifaddrs(addrs);
  ::close(sock);
  return list;
}

Result<std::vector<InterfaceAddress>> HostAddresses(const std::string& name) {
  ifaddrs* addrs = nullptr;
  // A fresh address list is read on every call.
  if (::getifaddrs(&addrs) != 0) return Fail(Errno("route ip+net: getifaddrs"));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    IpBytes ip;
    ip.v6 = family == AF_INET6;
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    // Copies the address bytes in network order, the order FormatIp reads them in.
    std::memcpy(ip.bytes.data(), raw, ip.v6 ? 16 : 4);
    InterfaceAddress addr{FormatIp(ip), std::nullopt};
    // A prefix is set only when a netmask of the same family is present.
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == family) addr.prefix_length = PrefixLength(a->ifa_netmask);
    out.push_back(std::move(addr));
  }
  ::freeifaddrs(addrs);
  return out;
}

}  // namespace

Result<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  // Whether the file exists is checked on every call, so creating or removing it switches the
  // source at once.
  if (std::filesystem::exists(SimFile())) return SimInterfaces();
  return HostInterfaces();
}

Result<std::vector<InterfaceAddress>> UnicastAddresses(const NetworkInterface& iface) {
  if (std::filesystem::exists(SimFile())) return SimAddresses(iface.name);
  return HostAddresses(iface.name);
}

}  // namespace orvak::platform
