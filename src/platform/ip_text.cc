/*
 * Parses and formats IPv4 and IPv6 addresses as text. ParseIp takes the IPv6 path whenever the
 * text holds a colon, and IPv6 text may end in a dotted IPv4 part that fills the last four bytes.
 * FormatIp writes IPv4-mapped addresses in dotted form and otherwise compresses the longest run of
 * zero groups.
 */
#include "platform/ip_text.h"

#include <cstdio>
#include <vector>

namespace orvak::platform {
namespace {

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // At most three digits are read per part, so "1234" leaves a digit behind and fails the
    // following '.' or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    // No empty parts, no leading zeros, nothing above 255.
    if (pos == start || value > 255 || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  std::vector<uint16_t>* groups = &head;
  bool compressed = false;
  size_t pos = 0;
  // Handled up front because splitting on ':' would otherwise meet an empty first part and reject
  // it; "::" alone is the all-zero address.
  if (text.starts_with("::")) {
    compressed = true;
    groups = &tail;
    pos = 2;
    if (text.size() == 2) return std::array<uint8_t, 16>{};
  }
  std::optional<std::array<uint8_t, 4>> v4;
  while (pos < text.size()) {
    size_t end = text.find(':', pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      v4 = ParseV4(part);
      if (!v4) return std::nullopt;
      pos = text.size();
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups->push_back(static_cast<uint16_t>(value));
    if (end == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = end + 1;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  size_t count = head.size() + tail.size() + (v4 ? 2 : 0);
  // With "::", at least one group must be left out, so seven or fewer are written; without it,
  // exactly eight. For example, "1::2" has head {1} and tail {2}, a count of 2.
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : head) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  // The tail and any IPv4 bytes are right-aligned, leaving zeros between head and tail; for "1::2"
  // the tail starts at byte 14.
  i = 16 - tail.size() * 2 - (v4 ? 4 : 0);
  for (uint16_t g : tail) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  if (v4) {
    for (uint8_t b : *v4) out[i++] = b;
  }
  return out;
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  IpBytes ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) ip.bytes[i] = (*v4)[i];
    return ip;
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  ip.v6 = true;
  return ip;
}

std::string FormatIp(const IpBytes& ip) {
  char buf[64];
  if (!ip.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    return buf;
  }
  const auto& b = ip.bytes;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xff && b[11] == 0xff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // The longest zero run wins, and the first one on a tie, since only a longer run replaces it; a
  // lone zero group stays "0". Example: 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the run so that the loop's increment lands on the group after it; the separator
      // check then adds no third colon after "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace orvak::platform
