/*
 * Breaks a time point into local calendar fields through localtime_r, and takes the offset and
 * zone abbreviation from the tm_gmtoff and tm_zone fields that glibc fills.
 */
#include "platform/local_time.h"

#include <ctime>

namespace orvak::platform {

CivilTime LocalCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  // Flooring keeps this remainder non-negative: a moment half a second before the epoch gives secs
  // of -1 s and 500 ms.
  c.millisecond = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  c.weekday = tm.tm_wday;
  c.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  c.zone = tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
  return c;
}

}  // namespace orvak::platform
