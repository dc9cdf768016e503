#pragma once

// Moving a file onto another's place and deleting a file, with the system's own texts.

#include <filesystem>

#include "base/error.h"

namespace orvak::platform {

// Moves `from` onto `to`, replacing a file there (same volume), durably.
MaybeError MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file; an error when it cannot (a missing file is an error too).
MaybeError RemoveFile(const std::filesystem::path& path);

}  // namespace orvak::platform
