#include "core/version_line.h"

#include <gtest/gtest.h>

namespace orvak::core {
namespace {

// The start gate accepts a build by this reading of its "-version" output.
TEST(VersionLine, ReadsBackOnlyWhatTheProgramPrints) {
  EXPECT_EQ(VersionLine("1.15.5"), "Current OrvakAgent Updater Version: 1.15.5");
  struct Case {
    const char* output;
    std::optional<std::string> version;
  } cases[] = {
      {"Current OrvakAgent Updater Version: 1.15.6", "1.15.6"},
      {"Current OrvakAgent Updater Version: 1.16.0-rc.1\r\n", "1.16.0-rc.1"},
      {"Current OrvakAgent Updater Version: 2.0.0\n", "2.0.0"},
      {"", std::nullopt},
      {"Current OrvakAgent Updater Version: ", std::nullopt},
      {"Current OrvakAgent Updater Version: 1.15.6 (debug)", std::nullopt},
      {"Current OrvakAgent Updater Version: 1.15.6\nanother line", std::nullopt},
      // Log entries of the start come first; the version line is the last.
      {"{\"level\":\"warning\",\"msg\":\"data folder: ...\"}\nCurrent OrvakAgent Updater Version: 1.15.6", "1.15.6"},
      {"Current OrvakAgent Updater Version: 1.15.6\r\n\r\n", std::nullopt},
      {"Current OrvakAgent Updater Version: v1.15.6", std::nullopt},
      {"Usage of orvakagent-updater:\n  -version", std::nullopt},
      {"current orvakagent updater version: 1.15.6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseVersionLine(c.output), c.version);
  }
}

}  // namespace
}  // namespace orvak::core
