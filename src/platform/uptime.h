#pragma once

// The time since the machine booted.
//
// POSIX stand-in: the file $ORVAK_SIM_ROOT/machine/uptime.json when present, holding the
// millisecond tick count, {"tick_count_ms": 93784000}; else the host's time since boot.

#include <chrono>

#include "base/error.h"

namespace orvak::platform {

// Milliseconds since boot.
Result<std::chrono::milliseconds> TickCount();

}  // namespace orvak::platform
