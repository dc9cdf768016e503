/*
 * Creates uniquely named directories by trying random 32-bit numbers until an exclusive create
 * succeeds.
 */
#include "platform/directories.h"

#include <cstdint>

#include "base/uuid.h"

namespace orvak::platform {

Result<std::string> MakeUniqueDirectory(std::string_view parent, std::string_view prefix) {
  std::string base(parent);
  const char separator = base.find('\\') != std::string::npos ? '\\' : '/';
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += separator;
  MaybeError last;
  // A clash with an existing entry is retried with another number; any other failure ends it.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    unsigned char bytes[4];
    if (auto err = RandomBytes(bytes, sizeof bytes)) return std::unexpected(*err);
    // The bytes are read big-endian: bytes 0, 0, 1, 2 give 258, so the new name is the prefix
    // followed by 258.
    const uint32_t n = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    std::string path = base + std::string(prefix) + std::to_string(n);
    last = CreateDirectoryExclusive(path);
    if (!last) return path;
    // Only an error whose text contains "exists" counts as a clash, as the EEXIST text of the
    // POSIX side does; after 10000 clashes the last error is returned.
    if (last->text().find("exists") == std::string::npos) return std::unexpected(*last);
  }
  return std::unexpected(*last);
}

}  // namespace orvak::platform
