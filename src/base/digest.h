#pragma once

#include <string>
#include <string_view>

namespace orvak {

// `size` bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(const unsigned char* bytes, size_t size);

// The SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace orvak
