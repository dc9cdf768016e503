#pragma once

#include <chrono>
#include <string>

namespace orvak {

// A moment broken down in some zone. Local zones come from the platform seam; UTC is
// computed here.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;            // 0 = Sunday
  int utc_offset_seconds = 0;  // east of UTC
  std::string zone = "UTC";    // abbreviation
};

CivilTime UtcCivil(std::chrono::system_clock::time_point t);

// 2024-03-05T13:07:09Z (UTC) or 2024-03-05T14:07:09+01:00; no fractions.
std::string FormatRfc3339(const CivilTime& t);
std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t);

// Tue, 05 Mar 2024 14:07:09 CET
std::string FormatRfc1123(const CivilTime& t);

// Human-readable duration: 0s, 1ns, 1.5µs, 250ms, 1.5s, 2m3.5s, 1h0m0s, -1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Milliseconds since the Unix epoch, truncated toward zero (report durations subtract these).
int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace orvak
