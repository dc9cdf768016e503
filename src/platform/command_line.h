#pragma once

// A Windows command line is one text that the child splits into its arguments again. This
// builds it so that the splitting rules of the C runtime and CommandLineToArgvW give back
// exactly the arguments given.

#include <string>
#include <string_view>
#include <vector>

namespace orvak::platform {

// One argument: as it is when it needs no quotes, else in double quotes with every quote
// and every run of backslashes before a quote (or before the closing quote) escaped.
std::string QuoteCommandLineArgument(std::string_view arg);

// The program followed by its arguments, each quoted as above, separated by spaces.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvak::platform
