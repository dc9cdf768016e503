#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/held_file.h"

namespace orvak::modules::tarnivex_agent {

inline constexpr char kTdAgentService[] = "fluentdwinsvc";
inline constexpr char kTdAgentRoot[] = "C:/opt/td-agent";
inline constexpr char kTdAgentOldRoot[] = "C:/opt/td-agent.old";
inline constexpr char kTdAgentLiveConfig[] = "C:/opt/td-agent/etc/td-agent/td-agent.conf";
inline constexpr char kTdAgentInstallerPath[] = "/linux/sec/TarnivexAgent_pub//td-agent.msi";
inline constexpr char kTdAgentUpdateTask[] = "TarnivEXAgentUpdate";

inline constexpr char kRegisterServiceCommand[] = "C:/opt/td-agent/embedded/bin/fluentd --reg-winsvc i";
inline constexpr char kServiceOptionsCommand[] =
    "C:/opt/td-agent/embedded/bin/fluentd --reg-winsvc-fluentdopt '-c C:/opt/td-agent/etc/td-agent/td-agent.conf "
    "-o C:/opt/td-agent/td-agent.log'";
inline constexpr char kAutoStartCommand[] = "Set-Service fluentdwinsvc -StartupType Automatic";
inline constexpr char kStartCommand[] = "Start-Service fluentdwinsvc";
inline constexpr char kRestartCommand[] = "Restart-Service fluentdwinsvc";
inline constexpr char kKillServiceCommand[] =
    "taskkill /F /PID $(Get-WmiObject -Class Win32_Service -Filter \"Name LIKE 'fluentdwinsvc'\" | Select-Object "
    "-ExpandProperty ProcessId)";
// The product's name as the health check and the uninstall match it (LIKE patterns).
inline constexpr char kProductNamePattern[] = "Td-agent%";
inline constexpr char kUninstallNamePattern[] = "%Td-agent%";


// The time-outs of the module's PowerShell commands; tests shorten them. (Its fixed pauses go
// through SleepFor.)
struct ShellTimeouts {
  std::chrono::milliseconds installer = std::chrono::seconds(200);
  std::chrono::milliseconds registration = std::chrono::seconds(65);  // each of the two service registrations
  std::chrono::milliseconds start = std::chrono::seconds(65);         // start mode, and the start
  std::chrono::milliseconds restart = std::chrono::seconds(30);       // each restart, and the kill between
};

// The installer command for a package in `directory` (Windows paths), which receives the
// installer's verbose log.
std::string InstallerCommand(std::string_view installer, std::string_view directory);

struct HealthCheck {
  bool ok = false;  // installed and healthy
  MaybeError error;
};
HealthCheck IsTdAgentInstallationOK();
bool IsTdAgentInstalled();

// Downloads, verifies and installs td-agent and registers its service. Failures after the
// working directory exists end the module run.
MaybeError InstallTdAgent(const std::string& id, const ShellTimeouts& timeouts = {});
void SetupTreasure(const std::string& directory, const std::string& id, const ShellTimeouts& timeouts = {});
void StartTreasure(const std::string& id, const ShellTimeouts& timeouts = {});
// Moves `new_file` (a host path) onto the live configuration and restarts the service.
void TestAndReload(const std::filesystem::path& new_file, const std::string& id, const ShellTimeouts& timeouts = {});
void TdAgentUninstall(const std::string& id);

// The module's own download: one GET per attempt, any status saved, 17 attempts 30 s apart.
inline constexpr int kTdDownloadAttempts = 17;
// Into a held download (platform/held_file.h), left unsealed.
MaybeError DownloadFile(platform::HeldFile& destination, const std::string& url);

// Closes C:\opt\td-agent, when it exists, to all but SYSTEM and Administrators
// (SecureModuleFolder); its lines go to the module log. An error when another account owns it.
MaybeError SecureTdAgentFolder(const std::string& id, bool pause);

}  // namespace orvak::modules::tarnivex_agent
