#pragma once

#include <cstdint>
#include <string>

#include "modules/submodule.h"

namespace orvak::modules {

inline constexpr char kSysmonCommand[] = "sysmon64";
inline constexpr char kSysmonExecutable[] = "C:\\Windows\\Sysmon64.exe";
inline constexpr char kSysmonRepositoryPath[] = "/linux/sec/TarnivexAgent_pub/Sysmon64.exe";
inline constexpr char kSysmonConfigFile[] = "C:\\ProgramData\\OrvakAgent\\sysmonconfig-modular.xml";
inline constexpr char kSysmonRequiredVersion[] = "13.33";
inline constexpr char kSysmonNotManaged[] =
    "Sysmon config file not from Orvak standard location, can't consider current Sysmon conf as managed by Orvak for "
    "safety reasons";

namespace system_monitor {

struct DumpResult {
  std::string text;  // the dump's standard output without zero bytes
  MaybeError error;
};
// `sysmon64 -c`.
DumpResult DumpSysmonConf();

// States: 0 managed at the required version, 1 cannot tell, 2 not installed, 3 managed at
// another version, 4 configured from a file that is not ours.
struct InstallationState {
  MaybeError error;
  int state = 1;
};
InstallationState CheckSysmonInstallation(const std::string& id);

// Downloads the executable beside its place, checks its signature and only then moves it
// onto "C:\Windows\Sysmon64.exe"; writes the configuration and installs.
MaybeError InstallSysmon(const std::string& conf, const std::string& id);
// Downloads and verifies the new executable first, then uninstalls the running Sysmon and
// installs the new one: a failed download leaves the running monitor in place.
MaybeError RestoreCorrectVersion(const std::string& conf, const std::string& id);
// Reloads the configuration when its digest differs from the loaded one.
MaybeError UpdateSysmonConf(const std::string& conf, const std::string& id);

// Codes: 0 removed or nothing to remove, 1 the dump or the uninstall failed, 2 not ours.
struct UninstallResult {
  MaybeError error;
  int64_t code = 0;
};
UninstallResult SysmonUninstallation(const std::string& id);

}  // namespace system_monitor

// Keeps Sysmon installed at the required version with the backend's configuration, and
// removes it when disabled; a Sysmon configured from another file is never touched.
// Codes of ModuleInit: 0 done, 1 state unknown, 4 no Pelagora identifier, 5 configuration
// fetch, 6 configuration decoding, 7 configuration update, 8 version restore, 9 install,
// 10 not ours. ModuleUninstall: 0, 1, 4, 10.
class SystemMonitorModule : public Submodule {
 public:
  static constexpr const char kName[] = "system-monitor";

  ModuleResult ModuleInit(SubmoduleConfig config) override;
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig config) override;
};

}  // namespace orvak::modules
