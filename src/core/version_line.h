#pragma once

// The line that `-version` prints. The self-update reads it back from a new build to see
// that the build starts, so printing and reading live together.

#include <optional>
#include <string>
#include <string_view>

namespace orvak::core {

// "Current OrvakAgent Updater Version: " + version.
std::string VersionLine(std::string_view version);

// The version named by the last line of `output` (a line end after it allowed) when that line
// is a version line; nothing otherwise. Log entries may come before it: a start logs what it
// mended in the data folder before it reads its switches.
std::optional<std::string> ParseVersionLine(std::string_view output);

}  // namespace orvak::core
