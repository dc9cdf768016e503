/*
 * Installs the patch client when its service is absent or its version cannot be read. VabInit
 * queries the architecture, the service and the file version. When the client is already present
 * it returns code 0; otherwise it fetches the module configuration and calls DoFreshInstallation.
 * The installation downloads the package into a held file and verifies it, runs msiexec, secures
 * the data folder, and edits the configuration files. It then runs the setup scripts in a fixed
 * order, deletes the package, and maps each failing step to its own code from 10 to 22.
 */
#include "modules/vab/vab.h"

#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "base/regex_template.h"
#include "base/wait.h"
#include "core/log.h"
#include "modules/installer_fetch.h"
#include "modules/module_folder.h"
#include "modules/vab/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/execute_shell.h"

namespace orvak::modules {
namespace vab {
namespace {

namespace fs = std::filesystem;

std::string ErrorText(const MaybeError& err) { return err ? err->text() : ""; }

enum class ErrorLine { kAfterOutput, kBeforeOutput };

// "Executing: ", the command, "script output: "; a failure is logged at error level after
// the output line, except for the one script whose failure goes on (before it).
shell::ShellResult RunScript(const char* command, std::chrono::milliseconds timeout,
                             ErrorLine order = ErrorLine::kAfterOutput) {
  // Logging the command before it runs ties its output and error lines to it in the module log.
  Log(4, std::string("Executing: ") + command);
  auto result = shell::ExecuteShell(command, timeout);
  if (result.err && order == ErrorLine::kBeforeOutput) Log(2, result.err->text());
  Log(4, "script output: " + result.stdout_text);
  if (result.err && order == ErrorLine::kAfterOutput) Log(2, result.err->text());
  return result;
}

Error ScriptFailure(const char* command, const shell::ShellResult& result) {
  // The message joins the command, its standard output and the error text, each separated by a
  // space.
  return Error(std::string("failed to execute ") + command + " " + result.stdout_text + " " + ErrorText(result.err));
}

}  // namespace

// Each character is looked at once, so an "&" already escaped is not escaped twice. For example,
// a<b&"c" gives a&lt;b&amp;&quot;c&quot;.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MsiCommand(const std::string& package_path) {
  // Windows paths hold no double quote, so quoting the path needs no escapes.
  return "Start-Process \"msiexec\" -ArgumentList " + shell::PowerShellLiteral("/i \"" + package_path + "\"") + " -Wait";
}

MaybeError EditConf(const std::string& windows_path, const std::string& pattern, const std::string& replacement) {
  const auto host = platform::MapPath(windows_path);
  auto content = platform::ReadFile(host);
  if (!content) return content.error();
  // An invalid pattern fails before anything is written, and the file is left as it was.
  re2::RE2 re(pattern);
  if (!re.ok()) return Error("invalid pattern " + pattern + ": " + re.error());
  // Every "$" doubled: the value goes in as it is, never as a group reference.
  std::string literal;
  // For example, "a$1" becomes "a$$1".
  for (char c : replacement) literal += c == '$' ? std::string("$$") : std::string(1, c);
  return platform::WriteFileAtomic(host, ReplaceAllTemplate(*content, re, literal));
}

MaybeError SetupConfig(const std::string& idrs, const std::string& value) {
  VabLogger().Write(core::kInfo, "Configuring post installation params... idrs:" + idrs + " qexconsole:" + value);
  // RE2's "." does not match a line end, so only an element opened and closed on one line is
  // replaced. With no match, the file is written back unchanged.
  if (auto err = EditConf(kClientXml, "<IDRS>(.*?)</IDRS>", "<IDRS>" + XmlEscape(idrs) + "</IDRS>")) return err;
  return EditConf(kClientConfig, "<add key=\"PATH_QEXCONSOLEWS\" value=\"(.*?)\"/>",
                  "<add key=\"PATH_QEXCONSOLEWS\" value=\"" + XmlEscape(value) + "\"/>");
}

ServiceQuery IsQexClientServiceInstalled(const Timing& timing) {
  auto result = shell::ExecuteShell(kServiceQuery, timing.service_query);
  if (result.err) return {Error("Failed to check if IsQexClientServiceInstalled. error: " + result.err->text()), false};
  // The output is the count of matching services. "1\r\n" counts as installed, while "0" or empty
  // output does not.
  return {std::nullopt, !result.stdout_text.empty() && result.stdout_text[0] == '1'};
}

ModuleResult DoFreshInstallation(const std::string& architecture, const std::string& idrs,
                                 const std::string& download_uri, const std::string& latest_version,
                                 const std::string& value, const Timing& timing) {
  Log(4, "QEX Client download starting");
  auto number = FirstNumber(architecture);
  // The first number in the architecture query's output chooses the download URL. Output with no
  // number ends the installation with code 13.
  if (!number) return {Error("no architecture number in \"" + architecture + "\""), 13};
  const std::string url = ArchitectureUrl(download_uri, *number);
  Log(4, "Downloading from " + url);

  // A reply with an error status gives code 11; no reply at all gives code 10.
  if (auto presence = CheckPresence(url); presence.error) return {presence.error, presence.replied ? 11 : 10};
  if (auto err = CheckVersionText(latest_version)) return {err, 13};
  // Held from its first byte until the clean-up, in a folder only administrators can change:
  // what Windows Installer runs is what was verified.
  auto package = NewDownload("qexsetup_" + latest_version + "_" + *number + "bit-", ".exe");
  if (!package) return {package.error(), 12};
  const std::string package_path = WindowsPathOf(**package);
  Log(4, package_path);
  if (auto err = FetchVerified(**package, url)) return {err, 13};
  Log(4, "VAB download completed");
  Log(4, "Running msi install");

  // The held package is checked once more just before msiexec runs it. A failure here is code 13.
  if (auto err = (*package)->Check()) return {err, 13};
  auto msi = shell::ExecuteShell(MsiCommand(package_path), timing.msi);
  Log(4, "msi install output: " + msi.stdout_text);
  if (msi.err) {
    Log(2, msi.err->text());
    return {Error("failed to execute run installation with msi " + msi.stdout_text + " " + msi.err->text()), 14};
  }
  Log(4, "msi installation completed");
  // A fixed pause after the installer, before the folder it created is secured and edited.
  SleepFor(timing.after_msi);

  // The scripts below run as SYSTEM from the folder the installer made.
  auto secured = SecureModuleFolder(kDataFolder);
  if (!secured) {
    Log(2, secured.error().text());
    return {secured.error(), 15};
  }
  for (const auto& line : *secured) Log(4, line);

  if (auto err = SetupConfig(idrs, value)) {
    Log(2, err->text());
    return {Error("failed to edit config" + err->text()), 15};
  }
  // The failing script's command and output go into the returned error, and each script has its
  // own code.
  if (auto r = RunScript(kScript1, timing.script1); r.err) return {ScriptFailure(kScript1, r), 16};
  if (auto r = RunScript(kScript2, timing.script2); r.err) return {ScriptFailure(kScript2, r), 17};
  // Every "pause" in the script is deleted so it runs to its end without waiting for a key. The
  // match is case-sensitive and also hits the word inside longer text.
  if (auto err = EditConf(kResetScript, "pause", "")) {
    Log(2, err->text());
    return {Error("failed to edit script" + err->text()), 18};
  }
  RunScript(kScript3, timing.script3, ErrorLine::kBeforeOutput);  // its failure does not stop the installation
  if (auto err = EditConf(kServiceScript, "pause", "")) {
    Log(2, err->text());
    return {Error("failed to edit script" + err->text()), 19};
  }
  if (auto r = RunScript(kScript4, timing.script4); r.err) return {ScriptFailure(kScript4, r), 20};
  if (auto r = RunScript(kStartModeCommand, timing.start_mode); r.err) return {ScriptFailure(kStartModeCommand, r), 21};

  SleepFor(timing.before_cleanup);
  // A package that cannot be deleted is code 22, even though the installation itself has finished.
  if (auto err = (*package)->Remove()) return {Error("cannot delete " + package_path + ": " + err->text()), 22};
  // Success is reported as code 0 carrying the "fresh installation performed" text as its error.
  return {Error(kFreshInstallationPerformed), 0};
}

ModuleResult VabInit(const std::string& config_url, const core::AgentState& state, const Timing& timing) {
  auto arch = shell::ExecuteShell(kArchitectureQuery, timing.architecture_query);
  // A failed query returns code 4 without an error, so nothing more is installed or logged here.
  if (arch.err) return {std::nullopt, 4};
  const std::string architecture = arch.stdout_text;

  auto service = IsQexClientServiceInstalled(timing);
  if (service.error) return {std::nullopt, 9};
  auto version = shell::ExecuteShell(kVersionQuery, timing.version_query);
  // An installed service whose version query fails falls through to a fresh installation.
  if (!version.err && service.installed) {
    VabLogger().Write(core::kInfo, "VAB QEX Client current version from wmic is: " + version.stdout_text);
    std::string cleaned;
    for (char c : version.stdout_text) {
      if (c == ',') cleaned += '.';
      else if (c != '\n' && c != '\r') cleaned += c;
    }
    Log(4, "VAB QEX Client current converted version is: " + cleaned);
    return {std::nullopt, 0};
  }

  RespMsg reply;
  // A non-zero code from the configuration fetch is returned as it is; zero means the reply has
  // been filled in.
  if (int code = FetchModuleConfig(config_url, reply)) return {std::nullopt, code};

  Log(4, "Performing a fresh installation");
  core::Log(core::kInfo, "Performing vab qex client fresh installation", "vab", state);
  const auto& c = reply.Data;
  auto result = DoFreshInstallation(architecture, c.Idrs, c.DownloadUri, c.LatestVersion, c.Value, timing);
  Log(4, "QEX Client installation completed");
  return result;
}

}  // namespace vab

// Runs with the default Timing, so the production time-outs and pauses apply.
ModuleResult VabModule::ModuleInit(SubmoduleConfig config) { return vab::VabInit(config.ModuleConfigURL, config.AgentState); }

}  // namespace orvak::modules
