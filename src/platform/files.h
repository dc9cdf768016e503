#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it into
// place, so an interrupted write never leaves a truncated file. The file is readable by
// all and writable by its owner only.
MaybeError WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// The temporary file of WriteFileAtomic: `path` + ".tmp-" + twelve hex digits.
std::filesystem::path TemporarySibling(const std::filesystem::path& path, std::string_view hex12);
// Removes temporary files of `path` (as named above) that a cut-short write left over a
// minute or more ago.
void RemoveStaleTemporaries(const std::filesystem::path& path);
// What every WriteFileAtomic does first: stale temporaries removed, a new random name.
Result<std::filesystem::path> NewTemporarySibling(const std::filesystem::path& path);

// Whether the path's file information can be read (following links): false when it does not
// exist and also when it exists but cannot be examined.
bool PathExists(const std::filesystem::path& path);

}  // namespace orvak::platform
