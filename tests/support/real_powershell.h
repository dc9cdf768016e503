#pragma once

// Real PowerShell 7 as the simulated machine's powershell.exe (support/powershell/: the launcher,
// the machine's profile and its Windows cmdlets), and PowerShell's own parser for the tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sim_machine.h"

namespace orvak::testing {

// Makes PowerShell 7 the machine's powershell.exe (and powershell). Throws when it is not
// installed (scripts/setup installs it).
void InstallRealPowerShell(const SimMachine& machine);

// Gives the machine's console `code_page` (850, say, as on a Windows set up for Western Europe):
// its PowerShell then reads piped input and writes piped output in it, as Windows PowerShell
// does. Without it, the machine's console is UTF-8.
void SetConsoleCodePage(const SimMachine& machine, int code_page);

// The machine's PowerShell, and what it was asked.
class RealPowerShell {
 public:
  explicit RealPowerShell(const SimMachine& machine);

  // The arguments of every start, in order ("-NoExit -Command -" for a session).
  std::vector<std::string> Starts() const;
  // The commands that sessions received, in the order they arrived (decoded where they
  // travelled in base64), without the sessions' opening lines, end markers and exit lines.
  std::vector<std::string> Commands() const;
  // Makes the machine's `command` (a cmdlet of the machine's module, with its first argument:
  // "Restart-Service fluentdwinsvc") fail with `text` on its error stream, as Windows would.
  void FailCommand(std::string_view command, std::string_view text) const;

 private:
  const SimMachine& machine_;
};

// PowerShell's parser on each text, in one PowerShell start: per text, nullopt when it
// parses, else the first error ("line:column: message"). Throws when PowerShell cannot run.
std::vector<std::optional<std::string>> PowerShellParseErrors(const std::vector<std::string>& texts);

}  // namespace orvak::testing
