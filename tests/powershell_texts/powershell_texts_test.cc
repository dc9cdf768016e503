// Every PowerShell text the program sends parses under PowerShell's own parser, so that a
// command that would not even parse on Windows is caught here, whatever a test's machine says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/collect.h"
#include "maintenance/uninstall_all.h"
#include "modules/nsclient/nsclient.h"
#include "modules/tarnivex_agent/td_agent.h"
#include "modules/vab/vab.h"
#include "modules/winrm/activation_script.h"
#include "modules/winrm/winrm.h"
#include "shell/session_protocol.h"
#include "tests/support/real_powershell.h"

namespace orvak::testing {
namespace {

// name labels a failure message; script is the exact text handed to the parser.
struct Text {
  std::string name;
  std::string script;
};

// Joins the words with single spaces and no leading space, the way PowerShell joins its arguments
// into one command line.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The commands the program runs through its PowerShell session, as sent.
std::vector<Text> SessionCommands() {
  // The "awkward folder" entries put a straight quote, a typographic quote and "; rm x" in the
  // path. BrokenTextsFail shows a typographic quote ends a literal, so each builder must escape
  // these or the path would break out of its string.
  return {
      {"OS inventory", inventory::kOsCommand},
      {"hotfix inventory", inventory::kHotfixCommand},
      {"roles inventory", inventory::kRolesCommand},
      {"domain inventory", inventory::kDomainCommand},
      {"serial inventory", inventory::kSerialCommand},
      {"manufacturer inventory", inventory::kManufacturerCommand},
      {"model inventory", inventory::kModelCommand},
      {"WinRM script run", std::string(modules::kWinRMScriptCommand)},
      {"td-agent installer",
       modules::tarnivex_agent::InstallerCommand("C:\\Windows\\Temp\\td-deploy-temp42\\td-agent.msi",
                                                 "C:\\Windows\\Temp\\td-deploy-temp42")},
      // A temporary folder with a space and quotes stays one literal.
      {"td-agent installer, awkward folder",
       modules::tarnivex_agent::InstallerCommand("C:\\Users\\Jo O'Doe\u2019s; rm x\\td-agent.msi",
                                                 "C:\\Users\\Jo O'Doe\u2019s; rm x")},
      {"td-agent service registration", modules::tarnivex_agent::kRegisterServiceCommand},
      {"td-agent service options", modules::tarnivex_agent::kServiceOptionsCommand},
      {"td-agent automatic start", modules::tarnivex_agent::kAutoStartCommand},
      {"td-agent start", modules::tarnivex_agent::kStartCommand},
      {"td-agent restart", modules::tarnivex_agent::kRestartCommand},
      {"td-agent process kill", modules::tarnivex_agent::kKillServiceCommand},
      {"NSClient architecture", modules::nsclient::kArchitectureQuery},
      {"NSClient version", modules::nsclient::kVersionQuery},
      {"NSClient utility stop", modules::nsclient::kStopCommand},
      {"NSClient installer", modules::nsclient::InstallerCommand("C:\\Windows\\Temp\\orvakutils_0.5.2.35_64bit.exe")},
      {"NSClient installer, awkward folder",
       modules::nsclient::InstallerCommand("C:\\Users\\Jo O'Doe\u2018s; rm x\\orvakutils_1_64bit.exe")},
      {"patch client service", modules::vab::kServiceQuery},
      {"patch client version", modules::vab::kVersionQuery},
      {"patch client package", modules::vab::MsiCommand("C:\\Windows\\Temp\\qexsetup_3.1_64bit.exe")},
      {"patch client package, awkward folder",
       modules::vab::MsiCommand("C:\\Users\\Jo O'Doe\u201bs; rm x\\qexsetup_3.1_64bit.exe")},
      {"patch client script 1", modules::vab::kScript1},
      {"patch client script 2", modules::vab::kScript2},
      {"patch client script 3", modules::vab::kScript3},
      {"patch client script 4", modules::vab::kScript4},
      {"patch client start mode", modules::vab::kStartModeCommand},
  };
}

TEST(PowerShellTexts, EveryTextTheProgramSendsParses) {
  std::vector<Text> texts = SessionCommands();
  // Each command travels inside the session's frame, and the session ends with "exit".
  std::vector<Text> framed;
  for (const auto& t : texts) {
    // The framed line ends in two characters that are cut off, so the parser sees only the command
    // and its frame.
    std::string line = shell::FrameCommand(t.script, "orvak-end-0123456789abcdef01234567");
    framed.push_back({t.name + ", framed", line.substr(0, line.size() - 2)});
  }
  texts.insert(texts.end(), framed.begin(), framed.end());
  // The start line is cut the same way, and of the exit line only its first four characters,
  // "exit", are kept.
  texts.push_back({"session start", std::string(shell::kStartLine.substr(0, shell::kStartLine.size() - 2))});
  texts.push_back({"session end", std::string(shell::kExitLine.substr(0, 4))});
  // The delayed deleter: PowerShell joins its arguments into one command line.
  texts.push_back({"delayed deleter", Join(maintenance::DelayedDeleterArguments())});
  texts.push_back({"WinRM activation script", std::string(modules::winrm::kActivationScript)});

  std::vector<std::string> scripts;
  for (const auto& t : texts) scripts.push_back(t.script);
  // One entry comes back per script, in the same order, with nullopt when the script parses. Index
  // i ties each error to its name.
  auto errors = PowerShellParseErrors(scripts);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(errors[i], std::nullopt) << texts[i].name << ": " << texts[i].script;
  }
}

TEST(PowerShellTexts, BrokenTextsFail) {
  // These must fail, so a parser that accepts everything cannot make the test above pass. The last
  // check shows a completed hash literal does parse.
  const std::vector<std::string> broken = {
      "Get-Process | Where-Object {$_.Name -eq 'x'",  // unclosed block
      "if ($a -eq 1) { 'one' } else",                 // else without a block
      "Write-Output 'unterminated",                   // unterminated string
      "foreach ($x in @(1, 2) { $x }",                // unclosed parenthesis
      "$h = @{ Transport = 'HTTPS'; Address = ",      // unfinished hash literal
      "Write-Output 'Jo O\u2019Doe'",                 // a typographic quote ends the literal
  };
  auto errors = PowerShellParseErrors(broken);
  for (size_t i = 0; i < broken.size(); ++i) EXPECT_NE(errors[i], std::nullopt) << broken[i];
  EXPECT_EQ(PowerShellParseErrors({"$h = @{ Transport = 'HTTPS'; Address = '*' }"})[0], std::nullopt);
}

}  // namespace
}  // namespace orvak::testing
