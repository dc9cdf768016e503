#pragma once

// Shared by the POSIX stand-ins of this folder and the simulated machine's fake tools only:
// the simulated machine's own folder.

#include <filesystem>

namespace orvak::platform {

// The folder that holds the machine's own facilities (tools, registry, trusted roots).
std::filesystem::path MachineDir();

}  // namespace orvak::platform
