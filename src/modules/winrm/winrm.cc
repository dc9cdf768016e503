#include "modules/winrm/winrm.h"

#include <filesystem>

#include "modules/winrm/activation_script.h"
#include "modules/winrm/log.h"
#include "platform/file_moves.h"
#include "platform/file_streams.h"
#include "platform/paths.h"
#include "shell/execute_shell.h"

namespace orvak::modules {
namespace {

// Removes the script file when the operation ends, whichever way; a failure to remove is
// of no consequence to the result.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() { (void)platform::RemoveFile(path); }
};

}  // namespace

ModuleResult WinRMInit(const std::string&, const core::AgentState&, std::chrono::milliseconds timeout) {
  RemoveOnExit cleanup{platform::MapPath(kWinRMScriptFile)};

  // Made afresh: PowerShell runs it as SYSTEM, so nothing planted at its name is ever written
  // through or kept.
  auto file = platform::OutputFile::CreateFresh(cleanup.path);
  if (!file) {
    winrm::Log(2, file.error().text());
    return {Error("can't open powershell temp file"), 4};
  }
  if (auto err = (*file)->Write(winrm::kActivationScript)) {
    winrm::Log(2, err->text());
    return {Error("can't write on powershell temp file"), 5};
  }
  if (auto err = (*file)->Close()) {
    winrm::Log(2, err->text());
    return {Error("can't write on powershell temp file"), 5};
  }
  file->reset();

  auto result = shell::ExecuteShell(kWinRMScriptCommand, timeout);
  winrm::Log(4, "script output: " + result.stdout_text);
  if (result.err) {
    winrm::Log(2, result.err->text());
    return {Error("failed to execute powershell script. err: " + result.err->text()), 6};
  }
  const std::string& out = result.stdout_text;
  if (out.find("WINRMREADY") != std::string::npos && out.find("Exception") == std::string::npos &&
      out.find("WSManFault") == std::string::npos) {
    winrm::Log(4, "WinRM is enabled");
    return {std::nullopt, 0};
  }
  return {Error("can't enable WinRM, script output: " + out), 7};
}

}  // namespace orvak::modules
