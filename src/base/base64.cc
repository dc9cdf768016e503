#include "base/base64.h"

#include <openssl/evp.h>

namespace orvak {

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are the only separators a wrapped text may carry; anything else is no base64.
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (!InAlphabet(c) && c != '=') return Fail("illegal base64 data at input byte " + std::to_string(i));
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return Fail("illegal base64 data: length " + std::to_string(clean.size()));
  // Padding only closes the last group: an "=" anywhere else would decode as zero bits.
  const size_t pad = clean.find('=');
  if (pad != std::string::npos &&
      (pad + 2 < clean.size() || clean.find_first_not_of('=', pad) != std::string::npos)) {
    return Fail("illegal base64 data: padding at position " + std::to_string(pad));
  }
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return Fail("illegal base64 data");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --len;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace orvak
