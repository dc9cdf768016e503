#include "platform/command_line.h"

namespace orvak::platform {

std::string QuoteCommandLineArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too, so that it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteCommandLineArgument(program);
  for (const auto& arg : args) {
    line += ' ';
    line += QuoteCommandLineArgument(arg);
  }
  return line;
}

}  // namespace orvak::platform
