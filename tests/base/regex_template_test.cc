#include "base/regex_template.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(ExpandTemplate, References) {
  re2::RE2 re(R"((?P<first>\w+)\s(?P<second>\w+))");
  MatchGroups groups = {"hello world", "hello", "world"};
  struct Case {
    const char* tmpl;
    const char* expanded;
  } cases[] = {
      {"$1", "hello"},
      {"$0", "hello world"},
      {"${1}x", "hellox"},
      {"$1x", ""},  // the name is "1x", which no group has
      {"$first-$second", "hello-world"},
      {"${second}_$first", "world_hello"},
      {"$second_x", ""},  // underscores belong to the name
      {"<$2>", "<world>"},
      {"$$1", "$1"},
      {"a$$$1", "a$hello"},
      {"$9", ""},   // no such group
      {"$01", ""},  // a leading zero makes it a name
      {"$nope.", "."},
      {"$\xc3\xa9", ""},  // letters beyond ASCII belong to the name too
      {"$", "$"},
      {"$!", "$!"},
      {"${", "${"},
      {"${1", "${1"},
      {"${}", "${}"},
      {"${1-}", "${1-}"},
      {"no refs", "no refs"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandTemplate(c.tmpl, re, groups), c.expanded) << c.tmpl;
}

TEST(ExpandTemplate, AGroupThatDidNotTakePartIsEmpty) {
  re2::RE2 re("(a)|(b)");
  EXPECT_EQ(ReplaceAllTemplate("b", re, "[$1|$2]"), "[|b]");
}

TEST(ReplaceAllTemplate, EveryMatchLeftToRight) {
  re2::RE2 version(R"((?m)((?:[\d]+.){2}[\d]+)(?:.([\d]+))?)");
  struct Case {
    const char* text;
    const char* replaced;
  } cases[] = {
      {"0.5.2.35", "0.5.2+a35"},
      {"1.2.3", "1.2.3+a"},
      {"1.2", "1.2"},
      {"Version 0.5.2.35 x", "Version 0.5.2+a35 x"},
      {"1.2.3 and 4.5.6.7", "1.2.3+a and 4.5.6+a7"},
      {"1a2b3c4", "1a2b3+a4"},  // the point is any character
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAllTemplate(c.text, version, "$1+a$2"), c.replaced) << c.text;
}

TEST(ReplaceAllTemplate, EmptyMatchesRightAfterAMatchAreSkipped) {
  re2::RE2 re("a*");
  EXPECT_EQ(ReplaceAllTemplate("baaac", re, "X"), "XbXcX");
  EXPECT_EQ(ReplaceAllTemplate("abc", re, "-"), "-b-c-");
  EXPECT_EQ(ReplaceAllTemplate("", re, "X"), "X");
  EXPECT_EQ(ReplaceAllTemplate("\xc3\xa9", re, "-"), "-\xc3\xa9-");  // steps over whole characters
}

}  // namespace
}  // namespace orvak
