#pragma once

#include <chrono>

#include "base/time_text.h"

namespace orvak::platform {

// The moment in the machine's local zone, with its offset and abbreviation.
CivilTime LocalCivil(std::chrono::system_clock::time_point t);

}  // namespace orvak::platform
