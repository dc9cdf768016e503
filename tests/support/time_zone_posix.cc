/*
 * Sets TZ for the object's lifetime and calls tzset so that local-time conversions see it.
 * Destruction restores the earlier value, or removes TZ if none was set.
 */
#include "tests/support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace orvak::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* prev = std::getenv("TZ")) previous_ = prev;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace orvak::testing
