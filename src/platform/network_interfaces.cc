/*
 * Turns an "address/prefix" text into the address and its prefix written as a mask, both in the
 * standard text.
 */
#include "platform/network_interfaces.h"

#include <algorithm>

#include "platform/ip_text.h"

namespace orvak::platform {

Result<IpNetwork> ParseCidr(std::string_view text) {
  auto invalid = [&] { return Fail("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3 ||
      !std::all_of(prefix_text.begin(), prefix_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  int prefix = std::stoi(std::string(prefix_text));
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip || prefix > (ip->v6 ? 128 : 32)) return invalid();
  IpBytes mask;
  mask.v6 = ip->v6;
  for (int bit = 0; bit < prefix; ++bit) mask.bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  return IpNetwork{FormatIp(*ip), FormatIp(mask)};
}

}  // namespace orvak::platform
