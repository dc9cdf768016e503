#pragma once

// Shared by the sources of this folder only: IP addresses read from and written as text,
// the same on every system.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvak::platform {

struct IpBytes {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;  // 16 bytes when set, else the first 4
};

// Dotted quads ("10.0.0.5") and IPv6 texts ("fe80::1", "::ffff:1.2.3.4"); no zones.
std::optional<IpBytes> ParseIp(std::string_view text);

// The standard text: dotted quad, or IPv6 in lower case with the longest run of two or
// more zero groups shortened to "::" and IPv4-mapped addresses ending in a dotted quad.
std::string FormatIp(const IpBytes& ip);

}  // namespace orvak::platform
