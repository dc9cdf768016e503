#pragma once

#include <chrono>
#include <string>

#include "core/agent_state.h"
#include "modules/submodule.h"

namespace orvak::modules {

inline constexpr char kWinRMScriptFile[] = "C:/ProgramData/OrvakAgent/winrm/activate_win_rm_script.ps1";
// Client Windows' default execution policy (Restricted) refuses script files: the policy is
// lifted for this one process only.
inline constexpr char kWinRMScriptCommand[] =
    "powershell -ExecutionPolicy Bypass -file C:/ProgramData/OrvakAgent/winrm/activate_win_rm_script.ps1";
inline constexpr std::chrono::milliseconds kWinRMScriptTimeout = std::chrono::seconds(120);

// Runs the activation script and reads its output. Codes: 0 ready, 4 the script file could
// not be created, 5 not written, 6 the shell runner failed (time-out included), 7 the output
// lacks the ready token or holds a fault word. The script file is removed on every way out.
// Neither argument is used: the module has no configuration of its own.
ModuleResult WinRMInit(const std::string& config_url, const core::AgentState& state,
                       std::chrono::milliseconds timeout = kWinRMScriptTimeout);

// Makes WinRM reachable over HTTPS on port 5986; nothing to uninstall.
class WinRMModule : public Submodule {
 public:
  static constexpr const char kName[] = "winrm";

  ModuleResult ModuleInit(SubmoduleConfig config) override { return WinRMInit(config.ModuleConfigURL, config.AgentState); }
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig) override { return {std::nullopt, 0}; }
};

}  // namespace orvak::modules
