/*
 * Keeps the NSClient agent installed without ever upgrading it: NsClientInit reads the OS
 * architecture, then the file version of the installed executable, and any version it can read
 * ends the run with nothing changed. Only when the version query fails, and not by timing out
 * while the executable exists, does it fetch the module configuration and call
 * DoFreshInstallation. That downloads and verifies the installer for the architecture's number,
 * removes the old folders, stops running orvakutils processes, runs the installer silently, waits,
 * deletes the installer and secures the utilities folder. Progress goes to the NSClient module log
 * at level 4.
 */
#include "modules/nsclient/nsclient.h"

#include <filesystem>
#include <system_error>

#include "base/wait.h"
#include "core/log.h"
#include "modules/installer_fetch.h"
#include "modules/module_folder.h"
#include "modules/nsclient/log.h"
#include "modules/semver_converter.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "shell/execute_shell.h"

namespace orvak::modules {
namespace nsclient {
namespace {

namespace fs = std::filesystem;

// The removal's error is discarded, so stopping the old processes and running the installer go
// ahead regardless.
void RemoveTree(const std::string& windows_path) {
  (void)platform::RemoveTree(platform::MapPath(windows_path));
}

// The shell runner's own error for a command that outlived its time-out.
bool TimedOut(const shell::ShellResult& result, std::string_view command) {
  // The error text must match exactly, so any other failure of the query counts as not timed out
  // and leads to a fresh installation.
  return result.err && result.err->text() == "Shell command command '" + std::string(command) + "' timed out";
}

std::string CleanVersion(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == ',') out += '.';
    else if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string InstallerCommand(const std::string& installer_path) {
  // In PowerShell, "&" runs the quoted path as a command.
  return "& " + shell::PowerShellLiteral(installer_path) + " -s";
}

MaybeError DoFreshInstallation(const std::string& architecture, const std::string& download_uri,
                               const std::string& latest_version, const Timing& timing) {
  Log(4, "NSClient download starting");
  // The number taken from the architecture text picks the download URL and names the installer
  // file; without one, nothing is downloaded.
  auto number = FirstNumber(architecture);
  if (!number) return Error("no architecture number in \"" + architecture + "\"");
  const std::string url = ArchitectureUrl(download_uri, *number);
  Log(4, "Downloading from " + url);

  if (auto presence = CheckPresence(url); presence.error) return presence.error;
  if (auto err = CheckVersionText(latest_version)) return err;
  // Held from its first byte until the installer ended, in a folder only administrators can
  // change: what runs is what was verified.
  auto installer = NewDownload("orvakutils_" + latest_version + "_" + *number + "bit-", ".exe");
  if (!installer) return installer.error();
  const std::string installer_path = WindowsPathOf(**installer);
  Log(4, installer_path);

  // The installer is in hand and verified before the old installation is touched.
  if (auto err = FetchVerified(**installer, url)) return err;
  Log(4, "NSClient download completed");

  // Both folders are removed only when the install folder exists; the utilities folder is its
  // parent, so everything under it goes too.
  if (platform::PathExists(platform::MapPath(kInstallFolder))) {
    Log(4, std::string("Removing folder ") + kInstallFolder);
    RemoveTree(kInstallFolder);
    RemoveTree(kUtilsFolder);
  }
  // A failed stop ends the installation after the old folders have already been removed.
  if (auto stopped = shell::ExecuteShell(kStopCommand, timing.stop); stopped.err) {
    return Error("error stopping old orvakutils process - " + stopped.err->text());
  }

  // The download is checked again right before it runs.
  if (auto err = (*installer)->Check()) return err;
  auto ran = shell::ExecuteShell(InstallerCommand(installer_path), timing.installer);
  // The wait and the installer's removal happen even when the run failed; the run's error is
  // returned only after them.
  SleepFor(timing.after_installer);
  (void)(*installer)->Remove();
  if (ran.err) return ran.err;
  // The agent's service runs as SYSTEM from the folder the installer made.
  auto secured = SecureModuleFolder(kUtilsFolder);
  if (!secured) return secured.error();
  for (const auto& line : *secured) Log(4, line);
  return std::nullopt;
}

ModuleResult NsClientInit(const std::string& config_url, const core::AgentState& state, const Timing& timing) {
  auto arch = shell::ExecuteShell(kArchitectureQuery, timing.architecture_query);
  // An architecture query failure returns code 4 with no error text.
  if (arch.err) return {std::nullopt, 4};
  const std::string architecture = arch.stdout_text;

  auto version = shell::ExecuteShell(kVersionQuery, timing.version_query);
  if (!version.err) {
    NSClientLogger().Write(core::kTrace, "NSClient current version from wmic is: " + version.stdout_text);
    // Any version that converts ends the run with code 0, whatever the configured latest version
    // is.
    if (auto converted = SemverConverter(CleanVersion(version.stdout_text))) {
      Log(4, "NSClient current converted version is: " + converted->ToString());
      return {std::nullopt, 0};
    }
    return {Error("can't parse version " + version.stdout_text), 9};
  }
  // A failed version query with no time-out, or a time-out with no executable, falls through to a
  // fresh installation.
  if (TimedOut(version, kVersionQuery) && platform::PathExists(platform::MapPath(kExecutable))) {
    // A slow answer says nothing about a broken agent: reinstalling could break a working one.
    std::string text = std::string("NSClient version query timed out while ") + kExecutable + " exists";
    Log(2, text);
    return {Error(text), 1};
  }

  RespMsg reply;
  // A nonzero code from the configuration fetch is returned as it is, without an error.
  if (int code = FetchModuleConfig(config_url, reply)) return {std::nullopt, code};

  Log(4, "Performing a fresh installation");
  core::Log(core::kInfo, "Performing nsclient fresh installation", "nsclient", state);
  auto err = DoFreshInstallation(architecture, reply.Data.DownloadUri, reply.Data.LatestVersion, timing);
  // Logged whether or not the installation worked; its error comes back with code 0, which the
  // sandbox turns into 1.
  Log(4, "NSClient installation completed");
  return {err, 0};
}

}  // namespace nsclient

ModuleResult NSClientModule::ModuleInit(SubmoduleConfig config) {
  // Runs with the default Timing.
  return nsclient::NsClientInit(config.ModuleConfigURL, config.AgentState);
}

ModuleResult NSClientModule::ModuleUninstall(SubmoduleConfig) {
  nsclient::Log(4, "Uninstall skipped");
  return {std::nullopt, 0};
}

}  // namespace orvak::modules
