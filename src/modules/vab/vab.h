#pragma once

#include <chrono>
#include <string>

#include "base/record.h"
#include "core/agent_state.h"
#include "modules/submodule.h"

namespace orvak::modules {

namespace vab {

inline constexpr char kArchitectureQuery[] = "wmic OS get OSArchitecture";
inline constexpr char kServiceQuery[] =
    "(Get-Service | Where-Object{$_.Name -like \"QEXClientService\"} | measure-object -line).Lines";
inline constexpr char kVersionQuery[] =
    "[System.Diagnostics.FileVersionInfo]::GetVersionInfo('C:\\QEXData/QEXClientService/QEXClient.exe').FileVersion";
inline constexpr char kScript1[] = "powershell C:\\QEXData\\INSTALL_PSWindowsUpdate.bat";
inline constexpr char kScript2[] = "powershell regedit.exe /s C:\\QEXData\\SetWSUS.reg";
inline constexpr char kScript3[] = "powershell \"C:\\QEXData\\'Reset WSUS Authorization.bat'\"";
inline constexpr char kScript4[] = "powershell C:\\QEXData\\QEXClientService\\QEXClientService_INSTALL.bat";
inline constexpr char kStartModeCommand[] = "powershell sc.exe config QEXClientService start=delayed-auto";
inline constexpr char kDataFolder[] = "C:\\QEXData";
inline constexpr char kClientXml[] = "C:\\QEXData\\client.xml";
inline constexpr char kClientConfig[] = "C:\\QEXData\\QEXClientService\\QEXClient.exe.config";
inline constexpr char kResetScript[] = "C:\\QEXData\\Reset WSUS Authorization.bat";
inline constexpr char kServiceScript[] = "C:\\QEXData\\QEXClientService\\QEXClientService_INSTALL.bat";
inline constexpr char kFreshInstallationPerformed[] = "fresh installation performed";

// Every time-out and wait of the module; tests shorten them.
struct Timing {
  std::chrono::milliseconds architecture_query = std::chrono::seconds(30);
  std::chrono::milliseconds service_query = std::chrono::seconds(20);
  std::chrono::milliseconds version_query = std::chrono::seconds(3);
  std::chrono::milliseconds msi = std::chrono::seconds(240);
  std::chrono::milliseconds script1 = std::chrono::seconds(120);
  std::chrono::milliseconds script2 = std::chrono::seconds(30);
  std::chrono::milliseconds script3 = std::chrono::seconds(45);
  std::chrono::milliseconds script4 = std::chrono::seconds(60);
  std::chrono::milliseconds start_mode = std::chrono::seconds(60);
  std::chrono::milliseconds after_msi = std::chrono::seconds(10);        // through SleepFor
  std::chrono::milliseconds before_cleanup = std::chrono::seconds(5);    // through SleepFor
};

struct BackendConfig {
  std::string Idrs;
  std::string DownloadUri;
  std::string LatestVersion;
  std::string Value;
};

struct RespMsg {
  BackendConfig Data;
};

constexpr auto DescribeRecord(std::type_identity<BackendConfig>) {
  return record::Describe("vab.BackendConfig", record::Field{"IDRS", "Idrs", &BackendConfig::Idrs},
                          record::Field{"download_uri", "DownloadUri", &BackendConfig::DownloadUri},
                          record::Field{"latest_version", "LatestVersion", &BackendConfig::LatestVersion},
                          record::Field{"value", "Value", &BackendConfig::Value});
}

constexpr auto DescribeRecord(std::type_identity<RespMsg>) {
  return record::Describe("vab.RespMsg", record::Field{"data", "Data", &RespMsg::Data});
}

// The msiexec command: msiexec's argument holds the package path in double quotes, and the
// whole argument is a PowerShell literal.
std::string MsiCommand(const std::string& package_path);

struct ServiceQuery {
  MaybeError error;
  bool installed = false;
};
ServiceQuery IsQexClientServiceInstalled(const Timing& timing = {});

// Codes: 0 installed (no error) or a fresh installation ran to its end (error "fresh
// installation performed"), 4 architecture query, 5 mutual-TLS client, 6 no configuration
// reply, 7 configuration status, 9 service query, 10-22 the installation's steps.
ModuleResult VabInit(const std::string& config_url, const core::AgentState& state, const Timing& timing = {});

ModuleResult DoFreshInstallation(const std::string& architecture, const std::string& idrs,
                                 const std::string& download_uri, const std::string& latest_version,
                                 const std::string& value, const Timing& timing = {});

// Writes both values into the client's configuration files, XML-escaped.
MaybeError SetupConfig(const std::string& idrs, const std::string& value);

// Replaces every match of `pattern` in the file by `replacement` taken literally (no group
// references) and writes the file back through a temporary file, matched or not.
MaybeError EditConf(const std::string& windows_path, const std::string& pattern, const std::string& replacement);

// `text` with the five XML special characters as entities.
std::string XmlEscape(std::string_view text);

}  // namespace vab

// Installs and configures the patch-management client; never upgrades or removes it.
class VabModule : public Submodule {
 public:
  static constexpr const char kName[] = "vab";

  ModuleResult ModuleInit(SubmoduleConfig config) override;
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig) override { return {std::nullopt, 0}; }
};

}  // namespace orvak::modules
