/*
 * Checks that ParseSemanticVersion accepts only strict major.minor.patch, with an optional
 * pre-release after "-" and build metadata after "+". Numbers must fit 64 bits and have no leading
 * zeros, and no prefix or surrounding text is allowed. ToString must reproduce such text exactly.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(ParseSemanticVersion, StrictForm) {
  struct Case {
    const char* text;
    // nullopt means the text must be refused.
    std::optional<SemanticVersion> version;
  } cases[] = {
      {"0.5.2+a35", SemanticVersion{0, 5, 2, "", "a35"}},
      {"1.2.3+a", SemanticVersion{1, 2, 3, "", "a"}},
      {"1.2.3", SemanticVersion{1, 2, 3, "", ""}},
      {"1.2.3-rc.1+b.7", SemanticVersion{1, 2, 3, "rc.1", "b.7"}},
      {"18446744073709551615.0.0", SemanticVersion{18446744073709551615ull, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"Version 0.5.2+a35 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSemanticVersion(c.text), c.version) << c.text;
}

TEST(SemanticVersion, ToStringRoundTrips) {
  // The inputs are already canonical, so the printed form must equal them byte for byte.
  for (const char* text : {"0.5.2+a35", "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+b.7"}) {
    EXPECT_EQ(ParseSemanticVersion(text)->ToString(), text);
  }
}

}  // namespace
}  // namespace orvak
