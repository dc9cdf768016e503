#pragma once

// Shared by the POSIX stand-ins of this folder and the simulated machine's fake tools only:
// the simulated machine's own folder.

#include <filesystem>
#include <string_view>

namespace orvak::platform {

// The folder that holds the machine's own facilities (tools, registry, trusted roots).
std::filesystem::path MachineDir();

// The host path of a Windows path on the simulated machine rooted at `root`.
std::filesystem::path MapPathUnder(const std::filesystem::path& root, std::string_view windows_path);

}  // namespace orvak::platform
