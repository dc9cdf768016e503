#include "tests/support/time_zone.h"

#include <stdexcept>

namespace orvak::testing {

// The Win32 side reads the machine's own zone, which a process cannot change for itself;
// the tests that need another zone are left out of the Windows run.
ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  throw std::logic_error("a time zone of its own (" + tz + ") cannot be set for one process on Windows");
}

ScopedTimeZone::~ScopedTimeZone() = default;

}  // namespace orvak::testing
