/*
 * Byte-level text helpers: cutting, trimming, quoting in source style (used by the source
 * notation), ASCII case-insensitive comparison, and UTF-16LE to UTF-8 conversion built on
 * AppendUtf8.
 */
#include "base/text.h"

#include <cctype>
#include <cstdio>

namespace orvak {

std::string CutBytes(std::string_view text, size_t max_bytes) {
  // substr clamps, so a larger max_bytes returns the whole text; the cut may split a multi-byte
  // UTF-8 character.
  return std::string(text.substr(0, max_bytes));
}

std::string TrimSpace(std::string_view text) {
  // Only these six ASCII bytes count; other Unicode spaces stay.
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string SourceQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become two-digit hex escapes, e.g. byte 0x01 gives \x01;
        // bytes from 0x80 up are copied raw, so UTF-8 passes through.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Texts of different length never match; otherwise each byte pair is compared after
  // std::tolower.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

// Encodes by range into 1 to 4 bytes; for example U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  std::string out;
  // A leading FEFF unit is the byte-order mark and is skipped.
  size_t i = bytes.size() >= 2 && unit(0) == 0xFEFF ? 2 : 0;
  // i + 1 < size guarantees both bytes of a unit.
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. The extra i += 2 skips the low unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  // A leftover odd byte becomes U+FFFD.
  if (i < bytes.size()) AppendUtf8(out, 0xFFFD);
  return out;
}

}  // namespace orvak
