#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvak::driver {

struct Switches {
  bool version = false;
  bool show_info = false;
  bool interactive = false;
};

// What the parser decided: the switches, or an exit status with the text to print.
struct ParseOutcome {
  Switches switches;
  std::optional<int> exit_status;  // set when the process must end now
  std::string stderr_text;
};

// Boolean switches with one or two hyphens and an optional "=value"; parsing stops at the
// first argument without a hyphen (or after "--"). -h/-help print the usage (status 0); an
// undefined switch or a bad value prints an error line and the usage (status 2).
ParseOutcome ParseSwitches(const std::string& program, const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace orvak::driver
