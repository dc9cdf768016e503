#pragma once

// Shared by the sources of this folder only: the file operations that self-replacement
// needs from each system; the order in which they are used lives in self_replace.cc.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvak::platform {

// Writes the new image, an executable file, flushed to disk; overwrites a leftover.
MaybeError WriteNewImage(const std::filesystem::path& path, const std::string& data);

// The file system's rename; a file at `to` is replaced. Returns once the rename is on disk
// (on POSIX, as far as a sync of the folder makes it so).
MaybeError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The same rename without waiting for the disk: moving the running image aside is made
// durable by the rename that follows it, which then flushes both, so no flush falls between
// the two renames, where the target path holds no program.
MaybeError RenameAside(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file if it can; silent when it cannot (a leftover still in use).
void TryDelete(const std::filesystem::path& path);

// Deletes the old image, or, while a process still runs from it, hides it for the next
// replacement to remove.
void RetireOldImage(const std::filesystem::path& path);

}  // namespace orvak::platform
