/*
 * Tests for ParseSwitches and UsageText. Boolean switches take one or two hyphens and an optional
 * =value, and parsing stops at the first bare word or "--". Any help form gives status 0 and the
 * usage text; a bad switch gives status 2, its error line, then the usage.
 */
#include "driver/switches.h"

#include <gtest/gtest.h>

namespace orvak::driver {
namespace {

TEST(ParseSwitches, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Switches want;
  } cases[] = {
      {{}, {}},
      {{"-version"}, {.version = true}},
      {{"--show-info"}, {.show_info = true}},
      {{"-interactive=true", "-version=false"}, {.interactive = true}},
      {{"--version=1", "-show-info=F"}, {.version = true}},
      // Parsing stops at the first argument without a hyphen.
      {{"-interactive", "run", "-version"}, {.interactive = true}},
      {{"--", "-version"}, {}},
  };
  for (const auto& c : cases) {
    auto out = ParseSwitches("orvakagent-updater.exe", c.args);
    // No exit status means parsing succeeded; stderr_text is printed if not.
    ASSERT_FALSE(out.exit_status.has_value()) << out.stderr_text;
    EXPECT_EQ(out.switches.version, c.want.version);
    EXPECT_EQ(out.switches.show_info, c.want.show_info);
    EXPECT_EQ(out.switches.interactive, c.want.interactive);
  }
}

TEST(ParseSwitches, HelpAndErrors) {
  const std::string usage = UsageText("u.exe");
  EXPECT_EQ(usage,
            "Usage of u.exe:\n"
            "  -interactive\n    \tRequire interaction during execution\n"
            "  -show-info\n    \tDisplay agent version and info\n"
            "  -version\n    \tShow current version and exit\n");
  for (const char* help : {"-h", "--help", "-help"}) {
    auto out = ParseSwitches("u.exe", {help});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stderr_text, usage);
  }
  struct Case {
    const char* arg;
    const char* line;
  } errors[] = {
      {"-nope", "flag provided but not defined: -nope"},
      {"-version=maybe", "invalid boolean value \"maybe\" for -version: parse error"},
      {"---version", "bad flag syntax: ---version"},
      {"-=x", "bad flag syntax: -=x"},
  };
  for (const auto& c : errors) {
    // The valid "-interactive" first shows that an earlier good switch does not change status 2.
    auto out = ParseSwitches("u.exe", {"-interactive", c.arg});
    EXPECT_EQ(out.exit_status, 2) << c.arg;
    // The error line, a newline, then the full usage.
    EXPECT_EQ(out.stderr_text, std::string(c.line) + "\n" + usage);
  }
}

}  // namespace
}  // namespace orvak::driver
