/*
 * Makes real PowerShell 7 the simulated machine's powershell through links to a launcher, and
 * reads what it logged in the machine folder: its start arguments and the session input.
 * FailCommand records failures.json for the machine's cmdlets. PowerShellParseErrors starts its
 * own throw-away machine and hands every text to PowerShell's parser in a single run.
 */
#include "tests/support/real_powershell.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/json.h"
#include "platform/process.h"
#include "shell/session_protocol.h"
#include "tests/support/machine_tools.h"

namespace orvak::testing {

void InstallRealPowerShell(const SimMachine& machine) {
  // Checked first, so a missing install gives a message naming the setup script.
  if (!std::filesystem::exists(ORVAK_PWSH)) {
    throw std::runtime_error(std::string("PowerShell 7 is not installed at ") + ORVAK_PWSH + ": run scripts/setup");
  }
  auto bin = machine.MachineDir() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"powershell.exe", "powershell"}) {
    std::error_code ec;
    // An older link of the same name is removed first, because create_symlink throws on an
    // existing target.
    std::filesystem::remove(bin / name, ec);
    std::filesystem::create_symlink(ORVAK_POWERSHELL_LAUNCHER, bin / name);
  }
}

void SetConsoleCodePage(const SimMachine& machine, int code_page) {
  std::ofstream(machine.MachineDir() / "console-code-page", std::ios::binary | std::ios::trunc) << code_page;
}

RealPowerShell::RealPowerShell(const SimMachine& machine) : machine_(machine) { InstallRealPowerShell(machine); }

namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // getline leaves the carriage return of a Windows line ending, so it is dropped here. A
    // missing log gives no lines.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> RealPowerShell::Starts() const { return Lines(machine_.MachineDir() / "powershell-starts.log"); }

std::vector<std::string> RealPowerShell::Commands() const {
  std::vector<std::string> commands;
  for (auto& line : Lines(machine_.MachineDir() / "powershell-input.log")) {
    // The start and exit constants are matched without their last two characters, since Lines has
    // already taken each line's ending off. Marker lines are recognised by ParseMarkerLine.
    if (line == shell::kExitLine.substr(0, shell::kExitLine.size() - 2) || shell::ParseMarkerLine(line) ||
        line == shell::kStartLine.substr(0, shell::kStartLine.size() - 2)) {
      continue;
    }
    commands.push_back(shell::CommandOfLine(line));
  }
  return commands;
}

void RealPowerShell::FailCommand(std::string_view command, std::string_view text) const {
  auto failures = MachineRecords(machine_, "failures.json");
  // failures.json is not one of the files MachineRecords defaults to an object, so a missing file
  // arrives as an array and is replaced.
  if (!failures.is_object()) failures = json::Value::object();
  // A later call for the same command overwrites the earlier text.
  failures[std::string(command)] = std::string(text);
  SetMachineRecords(machine_, "failures.json", failures);
}

std::vector<std::optional<std::string>> PowerShellParseErrors(const std::vector<std::string>& texts) {
  // The texts travel as JSON on standard input, so that no quoting of ours stands between
  // them and the parser.
  static constexpr char kParse[] = R"ps(
$texts = [Console]::In.ReadToEnd() | ConvertFrom-Json
$results = foreach ($t in $texts) {
  $tokens = $null; $errors = $null
  $null = [System.Management.Automation.Language.Parser]::ParseInput($t, [ref]$tokens, [ref]$errors)
  if ($errors) { $e = $errors[0]; "$($e.Extent.StartLineNumber):$($e.Extent.StartColumnNumber): $($e.Message)" } else { $null }
}
ConvertTo-Json -InputObject @($results) -Compress
)ps";
  // This machine sets ORVAK_SIM_ROOT only for the length of this call; the variable is restored
  // and the folder removed when the function returns.
  SimMachine machine;
  InstallRealPowerShell(machine);
  auto run = platform::RunProcess({.program = "powershell.exe",
                                   .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", kParse},
                                   .input = json::Value(texts).dump()});
  if (!run || run->exit_code != 0) {
    throw std::runtime_error("PowerShell's parser did not run: " + (run ? run->err : run.error().text()));
  }
  auto parsed = json::Parse(run->out);
  // The script's @($results) keeps the output an array even for a single text. A count that
  // differs from the number of inputs throws.
  if (!parsed || !parsed->is_array() || parsed->size() != texts.size()) {
    throw std::runtime_error("PowerShell's parser gave no result per text: " + run->out);
  }
  std::vector<std::optional<std::string>> errors;
  for (const auto& e : *parsed) {
    // A JSON null marks a text that parsed, and becomes nullopt.
    errors.push_back(e.is_string() ? std::optional(e.get<std::string>()) : std::nullopt);
  }
  return errors;
}

}  // namespace orvak::testing
