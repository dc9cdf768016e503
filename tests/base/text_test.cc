/*
 * Checks that Utf16LeToUtf8 reads little-endian code units, drops a leading byte-order mark and
 * joins surrogate pairs. Each lone surrogate or trailing odd byte becomes one replacement
 * character.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvak {
namespace {

TEST(Utf16LeToUtf8, DecodesEveryPlaneAndMarksWhatIsBroken) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string utf8;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"ASCII", "o\0k\0"s, "ok"},
      {"byte-order mark dropped", "\xff\xfeo\0"s, "o"},
      {"two-byte letter", "\xe9\0"s, "\xc3\xa9"},
      {"three-byte letter", "\xac\x20"s, "\xe2\x82\xac"},
      {"surrogate pair", "\x3d\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},
      {"lone high surrogate", "\x3d\xd8o\0"s, "\xef\xbf\xbdo"},
      {"lone low surrogate", "\x00\xde"s, "\xef\xbf\xbd"},
      {"odd last byte", "o\0k"s, "o\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the case name, since the byte strings are hard to read.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16LeToUtf8(c.bytes), c.utf8);
  }
}

}  // namespace
}  // namespace orvak
