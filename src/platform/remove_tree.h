#pragma once

// The one recursive delete of this program. It runs as SYSTEM over folders that ordinary
// users may have touched, so a link met on the way (a symbolic link; on Windows also a
// junction or mount point) is removed as a link and never entered: what it points to stays.

#include <filesystem>

#include "base/error.h"

namespace orvak::platform {

// Removes the file, link or folder at `path` (a host path) with everything below it. An
// entry that cannot go does not keep the others: the first failure comes back, naming the
// entry. A missing `path` is no error.
MaybeError RemoveTree(const std::filesystem::path& path);

}  // namespace orvak::platform
