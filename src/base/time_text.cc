/*
 * Breaks system_clock time points into UTC CivilTime with the chrono calendar types, and formats
 * civil times and durations as text. The two formatters print whatever CivilTime they get,
 * whichever zone filled it. FormatDuration builds its text from the right.
 */
#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace orvak {

CivilTime UtcCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = time_point_cast<milliseconds>(t);
  // The cast truncates toward zero, so before the epoch it can land after t; stepping back floors
  // it, e.g. -0.5 ms becomes -1 ms, not 0.
  if (ms > t) ms -= milliseconds(1);  // floor for times before the epoch
  auto day_point = floor<days>(ms);
  year_month_day ymd{day_point};
  // day_point is floored, so this offset from midnight is never negative.
  auto in_day = ms - day_point;
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  auto total_ms = duration_cast<milliseconds>(in_day).count();
  c.hour = static_cast<int>(total_ms / 3'600'000);
  c.minute = static_cast<int>(total_ms / 60'000 % 60);
  c.second = static_cast<int>(total_ms / 1000 % 60);
  c.millisecond = static_cast<int>(total_ms % 1000);
  // c_encoding uses 0 for Sunday, matching CivilTime.weekday.
  c.weekday = static_cast<int>(weekday{day_point}.c_encoding());
  return c;
}

std::string FormatRfc3339(const CivilTime& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is printed in whole minutes, with leftover seconds dropped; -5400 gives "-01:30".
    int off = std::abs(t.utc_offset_seconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.utc_offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t) { return FormatRfc3339(UtcCivil(t)); }

std::string FormatRfc1123(const CivilTime& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // The modulos map weekday 0..6 and month 1..12 to array slots: month 1 gives 0, month 12 gives
  // 11.
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d ", kDays[t.weekday % 7], t.day,
                        kMonths[(t.month + 11) % 12], t.year, t.hour, t.minute, t.second);
  return std::string(buf, static_cast<size_t>(n)) + t.zone;
}

namespace {

// Writes the fraction of v / 10^prec with trailing zeros dropped (and no point when the
// fraction is zero); returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits are taken from the least significant end; zeros are dropped until the first non-zero
  // digit. v = 1500, prec = 3 gives ".5" and returns 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // The magnitude is formed as -(ns + 1) + 1 in unsigned, so the most negative count does not
  // overflow.
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string tail;  // built from the right
  // Below one second, the unit is chosen by size with prec fraction digits: 1500 ns gives "1.5µs",
  // 250,000,000 ns gives "250ms".
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1'000ULL) {
      tail = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      tail = "\xC2\xB5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    std::string frac;
    u = AppendFraction(frac, u, prec);
    tail = std::to_string(u) + frac + tail;
  } else {
    std::string frac;
    // 3,723,500,000,000 ns gives ".5" and 3723 s, then "3.5s", "2m3.5s" and "1h2m3.5s"; minutes
    // always appear with hours, as in "1h0m0s".
    u = AppendFraction(frac, u, 9);
    tail = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      tail = std::to_string(u % 60) + "m" + tail;
      u /= 60;
      if (u > 0) tail = std::to_string(u) + "h" + tail;
    }
  }
  return negative ? "-" + tail : tail;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, unlike the floor in UtcCivil.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace orvak
