/*
 * Checks that FormatDuration prints a duration in its largest unit with the fraction trimmed, and
 * as hours, minutes and seconds from a minute up. Also checks RFC 3339 and RFC 1123 formatting,
 * UnixMillis, and the form and distinctness of version 4 UUIDs.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.h"

namespace orvak {
namespace {

using namespace std::chrono;

TEST(FormatDuration, HumanReadableLikeTheLogShowsIt) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {2min + 3500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(TimeTexts, Rfc3339AndRfc1123) {
  // The 123 ms are dropped by the text formats, which print whole seconds, but kept in the civil
  // time's millisecond field.
  auto t = sys_days{2024y / March / 5} + 13h + 7min + 9s + 123ms;
  EXPECT_EQ(FormatRfc3339Utc(t), "2024-03-05T13:07:09Z");
  CivilTime local = UtcCivil(t + 1h);
  // The offset and zone are set by hand, so the formats take them from these fields.
  local.utc_offset_seconds = 3600;
  local.zone = "CET";
  EXPECT_EQ(FormatRfc3339(local), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(FormatRfc1123(local), "Tue, 05 Mar 2024 14:07:09 CET");
  EXPECT_EQ(UtcCivil(t).millisecond, 123);
  // Before the epoch the half second is dropped toward the earlier second, not rounded up to
  // midnight.
  EXPECT_EQ(FormatRfc3339Utc(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(UnixMillis(sys_days{1970y / January / 1} + 1500ms), 1500);
}

TEST(Uuid, Version4Form) {
  std::set<std::string> seen;
  // Version nibble 4 and variant digit 8 to b, lowercase hex only.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    auto u = NewUuidV4();
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
  }
  // Fifty calls must give fifty distinct values.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace orvak
