/*
 * Checks how one argument is quoted and how a program and its arguments are joined into a single
 * command line. The cases show that an empty argument, or one containing a space, tab or quote, is
 * wrapped in quotes. Backslashes are doubled only when they come before a quote or the closing
 * quote.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace orvak::platform {
namespace {

TEST(CommandLine, QuotesWhatTheSplitterWouldChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"back\\slash", "back\\slash"},                      // no quotes needed: kept as is
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                  // two backslashes and a quote
      {"\\\\server\\share\\", "\\\\server\\share\\"},
  };
  // Each argument is printed on failure so the failing case can be identified.
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(QuoteCommandLineArgument(arg), quoted) << arg;
}

TEST(CommandLine, ProgramThenArguments) {
  // The program path contains a space, so it is quoted, and the empty argument becomes "" so it
  // still counts as one argument.
  EXPECT_EQ(BuildCommandLine("C:\\Program Files\\Orvak\\tool.exe", {"-a", "b c", ""}),
            "\"C:\\Program Files\\Orvak\\tool.exe\" -a \"b c\" \"\"");
  EXPECT_EQ(BuildCommandLine("schtasks.exe", {}), "schtasks.exe");
}

}  // namespace
}  // namespace orvak::platform
