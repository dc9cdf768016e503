#pragma once

// The start gate of a new build: before the old image is given up, the new one must show
// that it starts on this machine. It is started with "-version" and must end with status 0
// within the time limit, having printed a version line.

#include <chrono>
#include <filesystem>

#include "base/error.h"

namespace orvak::maintenance {

inline constexpr std::chrono::milliseconds kStartGateLimit = std::chrono::seconds(30);

// No error when `image` passed; otherwise why not (it could not be started, it overran the
// limit and was ended, it ended with another status, it printed no version line).
MaybeError CheckStart(const std::filesystem::path& image, std::chrono::milliseconds limit);

}  // namespace orvak::maintenance
