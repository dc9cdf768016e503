#pragma once

// The machine's network interfaces.
//
// POSIX stand-in: the file $ORVAK_SIM_ROOT/machine/interfaces.json when present, a JSON array
// of interfaces in the machine's order:
//
//   [{"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c",
//     "flags": ["up", "broadcast", "multicast", "running"],
//     "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64", "10.9.9.9"]}]
//
// "mac" may be empty or absent (no hardware address). "flags" takes the names above plus
// "loopback" and "pointtopoint". An address without "/prefix" carries no network.
// "addresses_error": "text" makes reading that interface's addresses fail with the text.
// Without the file the host's real interfaces are listed, in index order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

enum InterfaceFlag : uint32_t {
  kInterfaceUp = 1u << 0,
  kInterfaceBroadcast = 1u << 1,
  kInterfaceLoopback = 1u << 2,
  kInterfacePointToPoint = 1u << 3,
  kInterfaceMulticast = 1u << 4,
  kInterfaceRunning = 1u << 5,
};

struct NetworkInterface {
  std::string name;
  int64_t mtu = 0;
  std::vector<uint8_t> hardware_address;  // empty when the interface has none
  uint32_t flags = 0;                     // InterfaceFlag bits
};

struct InterfaceAddress {
  std::string address;               // in text form
  std::optional<int> prefix_length;  // set when the address comes with its network
};

// All interfaces, loopback and inactive ones included.
Result<std::vector<NetworkInterface>> ListNetworkInterfaces();

// The unicast addresses of one interface of the list.
Result<std::vector<InterfaceAddress>> UnicastAddresses(const NetworkInterface& iface);

// An address with its network, such as "10.0.0.5/24", read back into standard texts.
struct IpNetwork {
  std::string ip;    // "10.0.0.5", "fe80::1"
  std::string mask;  // the prefix as an address: "255.255.255.0", "ffff:ffff:ffff:ffff::"
};
Result<IpNetwork> ParseCidr(std::string_view text);

}  // namespace orvak::platform
