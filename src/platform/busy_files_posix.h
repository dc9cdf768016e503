#pragma once

// Shared by the POSIX stand-ins of this folder only: the simulated scanner's hold on a file
// (busy_files.h).

#include <filesystem>
#include <string>

namespace orvak::platform {

// Whether a program of the simulated machine holds `path` open.
bool HeldBusy(const std::filesystem::path& path);

// The text Windows gives for a sharing violation.
inline constexpr char kSharingViolationText[] =
    "The process cannot access the file because it is being used by another process.";

}  // namespace orvak::platform
