#pragma once

// Replacement of the program's own executable while it runs. The new content goes to a
// side file beside the target (a point, the target's name, ".new"); the target is moved
// aside to the old side file (a point, the target's name, ".old") and the new file takes
// its place. On failure the old file is put back. The old side file is deleted when it
// can be; while the old image is still running it cannot, and it is hidden instead, to be
// removed by the next replacement. On POSIX the leading point is what hides it; there is
// no attribute to set.

#include <cstddef>
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace orvak::platform {

// Hands out the new content piece by piece: up to `size` bytes into `buffer`; 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t size)>;

using MoveFile = std::function<MaybeError(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct SelfReplaceOptions {
  // The executable to replace; empty: the running program's, as the system reports it.
  std::filesystem::path target;
  // Moves a file; empty: the file system's rename. Tests make moves fail through it.
  MoveFile move_file;
  // Shows that an image starts; empty: no check. It is asked twice: of the new side file
  // before anything moves (a kill during that check leaves the old image in place), and of
  // the target once the new image is there, before the old side file goes. A refusal
  // leaves the target as it was: the old image is put back, as after a failed move.
  std::function<MaybeError(const std::filesystem::path& image)> start_gate;
};

// After success the target holds the new content and the running process is unaffected.
// A refusal of the start gate is returned as the gate's error.
// After a failure the target still holds the old content, unless putting the old file back
// failed too; that error carries both failures, and the old build is in the old side file.
MaybeError ReplaceExecutable(const ByteSource& content, const SelfReplaceOptions& options = {});

// The side files of `target`.
std::filesystem::path NewSideFile(const std::filesystem::path& target);
std::filesystem::path OldSideFile(const std::filesystem::path& target);

}  // namespace orvak::platform
