/*
 * Produces local calendar fields from Win32 time-zone calls. The moment becomes a FILETIME and is
 * converted to local time under the zone rules of its own year. The offset is measured as the
 * difference between the two FILETIMEs. Windows zone names are shortened into letter
 * abbreviations.
 */
#include "platform/local_time.h"

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

// The zone's name in the letters of its words ("W. Europe Standard Time" -> "WEST"), as
// Windows has no abbreviations of its own.
std::string Abbreviation(const wchar_t* name) {
  std::string out;
  bool start = true;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p == L' ') {
      start = true;
    } else {
      // Only ASCII letters that begin a word are kept, so digits, punctuation and non-ASCII
      // letters never enter the abbreviation.
      if (start && *p < 128 && std::isalpha(static_cast<int>(*p))) out += static_cast<char>(std::toupper(static_cast<int>(*p)));
      start = false;
    }
  }
  return out.empty() ? "UTC" : out;
}

}  // namespace

CivilTime LocalCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr int64_t kEpochDifference = 11644473600LL;
  // Whole seconds are shifted to the 1601 epoch and scaled to 100 ns ticks; the FILETIME then
  // holds their low and high 32 bits.
  uint64_t ticks = static_cast<uint64_t>(secs.time_since_epoch().count() + kEpochDifference) * 10'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  ::FileTimeToSystemTime(&ft, &utc);
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  DWORD which = ::GetDynamicTimeZoneInformation(&zone);
  TIME_ZONE_INFORMATION tzi{};
  bool daylight = which == TIME_ZONE_ID_DAYLIGHT;
  // The rules of the moment's own year let a past or future date use that year's transitions; the
  // current rules are only the fallback.
  if (!::GetTimeZoneInformationForYear(utc.wYear, &zone, &tzi)) {
    ::GetTimeZoneInformation(&tzi);
  }
  if (!::SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) local = utc;
  // The offset of this moment, whatever the season now.
  FILETIME local_ft{};
  ::SystemTimeToFileTime(&local, &local_ft);
  int64_t local_ticks = (static_cast<int64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime;
  int offset = static_cast<int>((local_ticks - static_cast<int64_t>(ticks)) / 10'000'000LL);
  // Bias is minutes west of UTC, so a zone with Bias -60 has a standard offset of 3600 s, and a
  // measured offset of 7200 s marks daylight time.
  daylight = offset != -static_cast<int>(tzi.Bias) * 60;

  CivilTime c;
  c.year = local.wYear;
  c.month = local.wMonth;
  c.day = local.wDay;
  c.hour = local.wHour;
  c.minute = local.wMinute;
  c.second = local.wSecond;
  c.millisecond = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  c.weekday = local.wDayOfWeek;
  c.utc_offset_seconds = offset;
  // A zero offset in a zone with zero bias is named "UTC" rather than abbreviated.
  c.zone = offset == 0 && tzi.Bias == 0 ? "UTC" : Abbreviation(daylight ? tzi.DaylightName : tzi.StandardName);
  return c;
}

}  // namespace orvak::platform
