#pragma once

#include <chrono>
#include <functional>

namespace orvak {

// Every wait the program specifies (retry waits, pauses) goes through here, so tests can
// record the waits instead of spending them.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

void SleepFor(std::chrono::milliseconds duration);

// Installs `sleeper` (the real one when empty) and returns the previous one.
Sleeper SetSleeper(Sleeper sleeper);

}  // namespace orvak
