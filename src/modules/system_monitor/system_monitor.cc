/*
 * Keeps Sysmon under the module's control by reading what `sysmon64 -c` prints and acting on it.
 * ModuleInit fetches the configuration (base64 of zlib-compressed text), then
 * CheckSysmonInstallation turns the dump into a state that chooses a configuration reload, a fresh
 * install or a version restore. ModuleUninstall runs the same dump checks before `sysmon64 -u`.
 * Install and restore share FetchVerifiedExecutable and InstallFetched, so the executable is
 * downloaded and verified before anything on the machine is changed. Every path writes the
 * configuration to the one fixed file whose name in the dump marks a Sysmon as managed.
 */
#include "modules/system_monitor/system_monitor.h"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "backend/agent_conf.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/zlib_text.h"
#include "core/certificate.h"
#include "core/settings.h"
#include "modules/installer_fetch.h"
#include "modules/system_monitor/log.h"
#include "platform/file_streams.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/held_file.h"

namespace orvak::modules {
namespace system_monitor {
namespace {

// Localized "not installed" phrases, all in lower case; callers lower the dump first, so "Not
// Installed" in the tool's output still matches.
const re2::RE2& NotInstalledPattern() {
  static const re2::RE2 re("not installed|non installato|no instalado|pas installé|nicht installiert");
  return re;
}
const re2::RE2& OwnConfigPattern() {
  // A Sysmon counts as managed only when its dump names this exact file, the same path as
  // kSysmonConfigFile; its backslashes are escaped for the pattern.
  static const re2::RE2 re(R"(Config file:\s+C:\\ProgramData\\OrvakAgent\\sysmonconfig-modular.xml)");
  return re;
}
const re2::RE2& VersionPattern() {
  // Captures major.minor as text: "System Monitor v13.33 - System activity monitor" yields
  // "13.33", which is then compared as a string with kSysmonRequiredVersion.
  static const re2::RE2 re(R"(System Monitor v(?P<version>\d+\.\d+) - System activity monitor)");
  return re;
}
const re2::RE2& HashPattern() {
  // Exactly 64 hex digits in either case; the capture is later compared without regard to case.
  static const re2::RE2 re(R"(Config hash:\s+SHA256=(?P<hash>[A-Fa-f0-9]{64}))");
  return re;
}

bool Matches(const std::string& text, const re2::RE2& re) { return re2::RE2::PartialMatch(text, re); }

// Lowers only single bytes; the cast to unsigned char keeps bytes above 127 valid input for
// tolower.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A Sysmon command run to its end; a failure to start or a non-zero status is an error.
struct CommandResult {
  std::string out;
  MaybeError error;
};
// Output is kept even on a non-zero status, so a caller can still read what the tool printed.
CommandResult RunSysmon(std::vector<std::string> args) {
  auto result = platform::RunProcess(
      {.program = kSysmonCommand, .args = std::move(args), .hidden = true, .system_environment = true});
  if (!result) return {"", result.error()};
  // A status of 5 becomes the error text "exit status 5".
  if (result->exit_code != 0) return {result->out, Error("exit status " + std::to_string(result->exit_code))};
  return {result->out, std::nullopt};
}

// Made afresh: `sysmon64 -i`/`-c` reads it as SYSTEM, so nothing planted at its name is ever
// written through or kept.
MaybeError WriteConfig(const std::string& conf, const std::string& create_prefix, const std::string& write_prefix) {
  auto file = platform::OutputFile::CreateFresh(platform::MapPath(kSysmonConfigFile));
  if (!file) return Error(create_prefix + file.error().text());
  if (auto err = (*file)->Write(conf)) return Error(write_prefix + err->text());
  if (auto err = (*file)->Close()) return Error(write_prefix + err->text());
  return std::nullopt;
}

// Every download or placement failure carries this prefix, so install and restore report it the
// same way.
std::string DownloadFailure(const std::string& why) {
  return "error downloading Sysmon64.exe from " + core::GetSettings().repository_short_name +
         ", Sysmon won't be installed: " + why;
}

using Held = std::unique_ptr<platform::HeldFile>;

// Downloads the executable into the private downloads folder and checks its signature; it
// stays held until it is placed. A refused or broken download is removed, so nothing
// unverified stays on the machine.
Result<Held> FetchVerifiedExecutable() {
  // The download goes to a new held file named with this prefix and suffix; its opening error is
  // reported as a download failure.
  auto held = NewDownload("Sysmon64-", ".exe");
  if (!held) return Fail(DownloadFailure(held.error().text()));
  if (auto err = FetchVerified(**held, core::GetSettings().repository_base_url + kSysmonRepositoryPath)) {
    return Fail(DownloadFailure(err->text()));
  }
  return held;
}

// Writes the verified bytes, read through the held file, onto the executable's place.
MaybeError PlaceExecutable(platform::HeldFile& held) {
  // The held copy is removed whether or not the copy succeeded, and the result of that removal is
  // ignored; only the copy's error is reported.
  auto err = held.CopyTo(platform::MapPath(kSysmonExecutable));
  (void)held.Remove();
  if (err) return Error(DownloadFailure(err->text()));
  return std::nullopt;
}

// Install steps after a verified download: place it, write the configuration, install.
MaybeError InstallFetched(platform::HeldFile& held, const std::string& conf, const std::string& id) {
  // Order matters: the executable must be in place and the configuration written before `-i` reads
  // them.
  if (auto err = PlaceExecutable(held)) return err;
  if (auto err = WriteConfig(conf, "error creating Sysmon conf file: ", "error writing sysmon conf: ")) return err;
  // `-accepteula` keeps the install from stopping to ask for the licence.
  auto installed = RunSysmon({"-accepteula", "-i", kSysmonConfigFile});
  if (installed.error) {
    std::string text = "error installing Sysmon: " + installed.error->text();
    Log(2, text, id);
    return Error(text);
  }
  Log(4, "Sysmon installed", id);
  return std::nullopt;
}

}  // namespace

DumpResult DumpSysmonConf() {
  auto result = RunSysmon({"-c"});
  // The tool writes UTF-16 to a pipe, in the machine's language: dropping the zero bytes
  // would leave a non-ASCII letter as a lone byte that no pattern matches.
  if (result.out.find('\0') != std::string::npos) result.out = Utf16LeToUtf8(result.out);
  // The text is returned even with an error, so a caller may still inspect it.
  return {std::move(result.out), result.error};
}

// Checks run in order: no program gives 2, a failed dump gives 1, a not-installed phrase gives 2,
// a foreign configuration file gives 4, an unreadable version gives 1, and an equal version gives
// 0, otherwise 3.
InstallationState CheckSysmonInstallation(const std::string& id) {
  Log(4, "Checking Sysmon installation status", id);
  if (!platform::SearchProgram(kSysmonCommand)) {
    Log(4, "Sysmon is not installed", id);
    return {std::nullopt, 2};
  }
  auto dump = DumpSysmonConf();
  if (dump.error) {
    Log(2, "Error during dump current configuration", id);
    return {dump.error, 1};
  }
  if (Matches(Lower(dump.text), NotInstalledPattern())) {
    Log(4, "Sysmon is not installed", id);
    return {std::nullopt, 2};
  }
  if (!Matches(dump.text, OwnConfigPattern())) {
    Log(2, kSysmonNotManaged, id);
    return {Error(kSysmonNotManaged), 4};
  }
  std::string version;
  // This path returns state 1 without writing a log record.
  if (!re2::RE2::PartialMatch(dump.text, VersionPattern(), &version)) {
    return {Error("error extracting Sysmon executable version"), 1};
  }
  // Exact text equality: "13.3" and "13.30" both differ from "13.33" and lead to state 3.
  if (version == kSysmonRequiredVersion) return {std::nullopt, 0};
  Log(4, "Sysmon exe at wrong version", id);
  return {std::nullopt, 3};
}

MaybeError InstallSysmon(const std::string& conf, const std::string& id) {
  Log(4, "Installing sysmon", id);
  auto held = FetchVerifiedExecutable();
  // The download error already carries the DownloadFailure wording and is returned unchanged.
  if (!held) return held.error();
  return InstallFetched(**held, conf, id);
}

MaybeError RestoreCorrectVersion(const std::string& conf, const std::string& id) {
  Log(4, "Restoring correct version", id);
  auto reinstall_failed = [&](const Error& err) {
    std::string text = "error reinstalling Sysmon64.exe: " + err.text();
    Log(2, text, id);
    return Error(text);
  };
  // The new executable first: without it the running monitor stays.
  auto held = FetchVerifiedExecutable();
  if (!held) return reinstall_failed(held.error());
  Log(4, "Uninstalling sysmon to update the version", id);
  // This failure is returned without a log record and without the reinstall prefix.
  if (RunSysmon({"-u"}).error) return Error("error uninstalling Sysmon for updated installation");
  Log(4, "Installing sysmon", id);
  if (auto err = InstallFetched(**held, conf, id)) return reinstall_failed(*err);
  Log(4, "Sysmon correctly restored at the correct version", id);
  return std::nullopt;
}

MaybeError UpdateSysmonConf(const std::string& conf, const std::string& id) {
  Log(4, "Updating Sysmon Conf", id);
  auto dump = DumpSysmonConf();
  if (dump.error) return dump.error;
  std::string loaded;
  if (!re2::RE2::PartialMatch(dump.text, HashPattern(), &loaded)) {
    // A managed Sysmon always reports its digest; without it nothing here can be trusted.
    throw std::runtime_error("Sysmon dump without a configuration digest");
  }
  // The digest is taken over the decompressed text passed in; equal digests mean the loaded
  // configuration is already this one, so nothing is written or reloaded.
  if (EqualFoldAscii(Sha256Hex(conf), loaded)) {
    Log(4, "No new Sysmon conf available", id);
    return std::nullopt;
  }
  Log(4, "New Sysmon conf available, updating...", id);
  // One prefix serves both creation and writing, so either failure reads the same.
  const std::string replace_failed = "error replacing old Sysmon conf with new one, Sysmon won't be updated: ";
  if (auto err = WriteConfig(conf, replace_failed, replace_failed)) {
    // Logged at level 4, not as an error record.
    Log(4, err->text(), id);
    return err;
  }
  // `-c` with a path reloads the configuration from that file into the running Sysmon.
  auto reloaded = RunSysmon({"-c", kSysmonConfigFile});
  if (reloaded.error) return Error("error updating Sysmon: " + reloaded.error->text());
  Log(4, "Sysmon updated", id);
  return std::nullopt;
}

// Absence of the program and a not-installed dump both count as success (code 0); only a managed
// Sysmon is removed.
UninstallResult SysmonUninstallation(const std::string& id) {
  if (!platform::SearchProgram(kSysmonCommand)) {
    Log(4, "Sysmon64.exe is missing, it is supposed to be uninstalled", id);
    return {std::nullopt, 0};
  }
  auto dump = DumpSysmonConf();
  if (dump.error) {
    Log(2, "Error during dump sysmon configuration" + dump.error->text(), id);
    return {dump.error, 1};
  }
  if (Matches(Lower(dump.text), NotInstalledPattern())) {
    Log(4, "Sysmon not installed", id);
    return {std::nullopt, 0};
  }
  if (!Matches(dump.text, OwnConfigPattern())) {
    // A foreign configuration is logged at level 3 here, unlike the level 2 used during the
    // install check.
    Log(3, kSysmonNotManaged, id);
    return {Error(kSysmonNotManaged), 2};
  }
  Log(4, "Sysmon installed, starting uninstallation", id);
  auto removed = RunSysmon({"-u"});
  if (removed.error) {
    Log(2, "Error uninstalling Sysmon :" + removed.error->text(), id);
    return {Error("error uninstalling Sysmon :" + removed.error->text()), 1};
  }
  Log(4, "Sysmon correctly uninstalled", id);
  return {std::nullopt, 0};
}

}  // namespace system_monitor

namespace {

// The configuration text from the module's document; a document of another shape ends the
// run by an exception, which the runner reports.
ModuleResult ReadConfiguration(const std::string& url, const std::string& id, std::string& conf) {
  auto fetched = backend::RetriveModuleConfig(url, json::Value{{"conf", ""}});
  if (fetched.error) {
    std::string text = "Error retrieving config from lodestar: " + fetched.error->text();
    system_monitor::Log(2, text, id);
    // Code 5 marks a fetch failure; decode and inflate failures below use code 6.
    return {Error(text), 5};
  }
  const json::Value& doc = fetched.document;
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    throw std::runtime_error("system monitor configuration: data is not an object");
  }
  const json::Value& data = doc["data"];
  if (!data.contains("systemmonitorconf") || !data["systemmonitorconf"].is_string()) {
    throw std::runtime_error("system monitor configuration: systemmonitorconf is not a text");
  }
  // The member is base64 text of zlib-compressed data; both steps must succeed before `conf` is
  // set.
  auto decoded = Base64Decode(data["systemmonitorconf"].get<std::string>());
  if (!decoded) {
    std::string text = "Error decoding conf: " + decoded.error().text();
    system_monitor::Log(2, text, id);
    return {Error(text), 6};
  }
  auto inflated = DecompressZlibToString(*decoded);
  if (!inflated) {
    std::string text = "Error decompressing sysmon conf: " + inflated.error().text();
    system_monitor::Log(2, text, id);
    return {Error(text), 6};
  }
  // `conf` is assigned only on success; on any earlier return it is left as it was.
  conf = std::move(*inflated);
  return {std::nullopt, 0};
}

Result<std::string> PelagoraId() {
  // No identifier exists yet, so the log record goes out with an empty machine id.
  auto id = core::GetPelagoraIDFromCert();
  if (!id) {
    std::string text = "Error retrieving PelagoraID from certificate: " + id.error().text();
    system_monitor::Log(2, text, "");
    return Fail(text);
  }
  return *id;
}

}  // namespace

ModuleResult SystemMonitorModule::ModuleInit(SubmoduleConfig config) {
  auto id = PelagoraId();
  if (!id) return {id.error(), 4};
  std::string conf;
  // Any non-zero result from reading the configuration is returned as it is, codes 5 or 6.
  if (auto read = ReadConfiguration(config.ModuleConfigURL, *id, conf); read.exit_code != 0) return read;

  // The check's error is passed on only for state 1 and unknown states; 4 (not ours) falls to the
  // default and gives code 10.
  auto [error, state] = system_monitor::CheckSysmonInstallation(*id);
  switch (state) {
    case 0:
      // A managed Sysmon at the right version only has its configuration reloaded when the digest
      // differs.
      if (auto err = system_monitor::UpdateSysmonConf(conf, *id)) return {err, 7};
      break;
    case 1:
      return {error, 1};
    case 2:
      if (auto err = system_monitor::InstallSysmon(conf, *id)) return {err, 9};
      break;
    case 3:
      if (auto err = system_monitor::RestoreCorrectVersion(conf, *id)) return {err, 8};
      break;
    default:
      return {error, 10};
  }
  return {std::nullopt, 0};
}

ModuleResult SystemMonitorModule::ModuleUninstall(SubmoduleConfig) {
  auto id = PelagoraId();
  if (!id) return {id.error(), 4};
  system_monitor::Log(4, "Uninstalling Sysmon", *id);
  auto [error, code] = system_monitor::SysmonUninstallation(*id);
  // Maps uninstall codes onto module codes: 1 stays 1, 2 (not ours) becomes 10, and everything
  // else is success.
  if (code == 1) return {error, 1};
  if (code == 2) return {error, 10};
  return {std::nullopt, 0};
}

}  // namespace orvak::modules
