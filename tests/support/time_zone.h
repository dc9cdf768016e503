#pragma once

#include <optional>
#include <string>

namespace orvak::testing {

// Sets the process's local time zone (a POSIX TZ text such as "EST5") while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace orvak::testing
