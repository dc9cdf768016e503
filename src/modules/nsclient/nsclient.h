#pragma once

#include <chrono>
#include <string>

#include "base/record.h"
#include "core/agent_state.h"
#include "modules/submodule.h"

namespace orvak::modules {

namespace nsclient {

inline constexpr char kArchitectureQuery[] = "wmic OS get OSArchitecture";
inline constexpr char kVersionQuery[] =
    "[System.Diagnostics.FileVersionInfo]::GetVersionInfo('C:\\orvakutils\\nsclient\\nscp.exe').FileVersion";
inline constexpr char kExecutable[] = "C:\\orvakutils\\nsclient\\nscp.exe";
inline constexpr char kInstallFolder[] = "C:\\orvakutils\\nsclient";
inline constexpr char kUtilsFolder[] = "C:\\orvakutils";
inline constexpr char kStopCommand[] =
    "Get-Process | Where-Object {$_.ProcessName -like 'orvakutils*'} | Stop-Process";

// Every time-out and wait of the module; tests shorten them.
struct Timing {
  std::chrono::milliseconds architecture_query = std::chrono::seconds(30);
  std::chrono::milliseconds version_query = std::chrono::seconds(3);
  std::chrono::milliseconds stop = std::chrono::seconds(180);
  std::chrono::milliseconds installer = std::chrono::seconds(180);
  std::chrono::milliseconds after_installer = std::chrono::seconds(30);  // through SleepFor
};

struct BackendConfig {
  std::string DownloadUri;
  std::string LatestVersion;
  std::string VersionsHashURI;
};

struct RespMsg {
  BackendConfig Data;
};

constexpr auto DescribeRecord(std::type_identity<BackendConfig>) {
  return record::Describe("nsclient.BackendConfig",
                          record::Field{"download_uri", "DownloadUri", &BackendConfig::DownloadUri},
                          record::Field{"latest_version", "LatestVersion", &BackendConfig::LatestVersion},
                          record::Field{"versions_hash", "VersionsHashURI", &BackendConfig::VersionsHashURI});
}

constexpr auto DescribeRecord(std::type_identity<RespMsg>) {
  return record::Describe("nsclient.RespMsg", record::Field{"data", "Data", &RespMsg::Data});
}

// The installer command: the path as a PowerShell literal, run with the silent switch.
std::string InstallerCommand(const std::string& installer_path);

// Codes: 0 version read or installation ran (its error, if any, comes with 0), 1 the version
// query timed out while the executable exists (nothing changed), 4 architecture query,
// 5 mutual-TLS client, 6 no configuration reply, 7 configuration status, 9 unreadable version.
ModuleResult NsClientInit(const std::string& config_url, const core::AgentState& state, const Timing& timing = {});

// Fetches and verifies the installer before the old installation is touched.
MaybeError DoFreshInstallation(const std::string& architecture, const std::string& download_uri,
                               const std::string& latest_version, const Timing& timing = {});

}  // namespace nsclient

// Keeps the NSClient++ monitoring agent present; never upgrades or removes it.
class NSClientModule : public Submodule {
 public:
  static constexpr const char kName[] = "nsclient";

  ModuleResult ModuleInit(SubmoduleConfig config) override;
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig config) override;
};

}  // namespace orvak::modules
