#pragma once

// The line that `-version` prints. The self-update reads it back from a new build to see
// that the build starts, so printing and reading live together.

#include <optional>
#include <string>
#include <string_view>

namespace orvak::core {

// "Current OrvakAgent Updater Version: " + version.
std::string VersionLine(std::string_view version);

// The version named by `output` when it is exactly one version line (a line end after it
// allowed); nothing otherwise.
std::optional<std::string> ParseVersionLine(std::string_view output);

}  // namespace orvak::core
