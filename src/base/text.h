#pragma once

#include <string>
#include <string_view>

namespace orvak {

// The first `max_bytes` bytes of `text` (byte cut, as reports store them).
std::string CutBytes(std::string_view text, size_t max_bytes);

// `text` without leading and trailing white space.
std::string TrimSpace(std::string_view text);

// `s` in double quotes with escapes, as source code would spell it (for record dumps).
std::string SourceQuoted(std::string_view s);

bool EqualFoldAscii(std::string_view a, std::string_view b);

// UTF-16LE bytes (an optional byte-order mark first) as UTF-8; a lone surrogate or an odd
// last byte becomes U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace orvak
