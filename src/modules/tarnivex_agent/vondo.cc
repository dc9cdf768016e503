/*
 * Checks, installs, updates, reconfigures, restarts and removes the TarnivEX-Vondo Windows
 * service. A new build is downloaded into a held file from NewBuildFile, checked by VerifyBuild
 * (seal, SHA-256 against a downloaded digest file, then file signature), and only then copied to
 * the program folder. The installed executable is driven through RunVerb with the verbs install,
 * restart, stop, start and uninstall. UpdateVondo runs in a temporary working directory that
 * RemoveTreeOnExit deletes on every return, and puts the old executable back when the swap or the
 * restart fails.
 */
#include "modules/tarnivex_agent/vondo.h"

#include <filesystem>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "core/file_digest.h"
#include "core/settings.h"
#include "http/download.h"
#include "modules/installer_fetch.h"
#include "modules/tarnivex_agent/log.h"
#include "platform/directories.h"
#include "platform/file_moves.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/signature.h"

namespace orvak::modules::tarnivex_agent {
namespace {

namespace fs = std::filesystem;

fs::path Host(const char* windows_path) { return platform::MapPath(windows_path); }

// The digest lives at the same URL with ".sha256" appended, so both downloads build on this one
// base.
std::string RepositoryUrl() { return core::GetSettings().repository_base_url + kVondoRepositoryPath; }

// Runs the component with one verb and waits for it; only status 0 is success.
MaybeError RunVerb(const std::string& verb) {
  // A process that cannot be launched returns the launcher's error; one that runs but exits
  // non-zero becomes an "exit status N" error.
  auto result =
      platform::RunProcess({.program = kVondoExecutable, .args = {verb}, .hidden = true, .system_environment = true});
  if (!result) return result.error();
  if (result->exit_code != 0) return Error("exit status " + std::to_string(result->exit_code));
  return std::nullopt;
}

// The result of Close is returned rather than dropped, so an error reported on closing still
// counts as a failed write.
MaybeError WriteConf(const std::string& conf) {
  auto file = platform::OutputFile::Create(Host(kVondoConfigFile));
  if (!file) return file.error();
  if (auto err = (*file)->Write(conf)) return err;
  return (*file)->Close();
}

// Seal, digest and signature of a downloaded build; refused files are deleted.
MaybeError VerifyBuild(platform::HeldFile& executable, const fs::path& digest, const std::string& id) {
  // Every refusal deletes both the held executable and the digest file, ignores errors from those
  // deletions, and passes on the original error.
  auto refuse = [&](Error error) -> MaybeError {
    (void)executable.Remove();
    (void)platform::RemoveFile(digest);
    return error;
  };
  // The file is sealed before it is hashed and signature-checked, so both checks run on the sealed
  // file.
  if (auto err = executable.Seal()) return refuse(*err);
  // A digest file that cannot be read, or an executable that cannot be hashed, is refused in the
  // same way as a mismatch.
  auto compared = IsEqualShaAndExe(digest, executable.path(), id);
  if (compared.error) return refuse(*compared.error);
  if (!compared.equal) return refuse(Error(kVondoChecksumMismatch));
  if (auto err = platform::VerifyFileSignature(executable.path())) return refuse(*err);
  return std::nullopt;
}

// A new build is downloaded into the private downloads folder and held there until its
// verified bytes are written to the program folder.
Result<std::unique_ptr<platform::HeldFile>> NewBuildFile(const std::string& id) {
  auto held = NewDownload("TarnivEX-Vondo-", ".exe");
  if (!held) Log(2, "Error during downloading vondo installer: " + held.error().text(), id, false);
  return held;
}

// Removes the update's working directory whichever way the update ends.
struct RemoveTreeOnExit {
  // Removal errors are ignored. The destructor runs on every return from UpdateVondo after the
  // directory exists, including success.
  fs::path path;
  ~RemoveTreeOnExit() {
    (void)platform::RemoveTree(path);
  }
};

}  // namespace

VondoStatus IsVondoCorrectlyInstalled(const std::string& id) {
  // Every failure is logged at level 2 and reported as kVondoUnknown, carrying the same text as
  // its error.
  auto fail = [&](const std::string& prefix, const Error& err) {
    std::string text = prefix + err.text();
    Log(2, text, id, false);
    return VondoStatus{Error(text), kVondoUnknown};
  };
  auto manager = platform::ServiceManager::Connect();
  if (!manager) return fail("Error during windows service manager connection: ", manager.error());
  auto names = manager->ListServices();
  if (!names) return fail("Error during service listing: ", names.error());
  std::string joined;
  for (const auto& name : *names) joined += (joined.empty() ? "" : ",") + name;
  // Presence is a substring search in the comma-joined list of names, so any service whose name
  // contains kVondoService counts as present.
  if (joined.find(kVondoService) == std::string::npos) {
    Log(3, "TarnivEX-Vondo is not installed", id, false);
    return {std::nullopt, kVondoAbsent};
  }
  auto service = manager->Open(kVondoService);
  if (!service) return fail("Error during service opening: ", service.error());
  auto state = service->QueryState();
  if (!state) return fail("Error during service status querying: ", state.error());
  // Only kRunning gives kVondoRunning. Every other state, pending ones included, is reported as
  // kVondoStopped.
  if (*state == platform::ServiceState::kRunning) {
    Log(4, "TarnivEX-Vondo is correctly installed", id, false);
    return {std::nullopt, kVondoRunning};
  }
  Log(3, "TarnivEX-Vondo is installed, but is not running", id, false);
  return {std::nullopt, kVondoStopped};
}

// The first failure stops the function. A partly written digest file is left to the caller to
// delete.
MaybeError DownloadVondoFile(platform::HeldFile& executable, const fs::path& digest, const std::string& id) {
  Log(4, "Downloading vondo installer", id, false);
  if (auto err = http::DownloadFile(executable, RepositoryUrl())) {
    Log(2, "Error during downloading vondo installer: " + err->text(), id, false);
    return err;
  }
  Log(4, "Downloading vondo installer sha", id, false);
  if (auto err = http::DownloadFile(digest, RepositoryUrl() + ".sha256")) {
    Log(2, "Error during downloading vondo installer sha: " + err->text(), id, false);
    return err;
  }
  return std::nullopt;
}

Comparison IsEqualShaAndExe(const fs::path& digest_file, const fs::path& executable, const std::string& id) {
  auto text = platform::ReadFile(digest_file);
  if (!text) return {false, text.error()};
  // The digest ends at the first white space: a line end after it is not part of it.
  const std::string expected = text->substr(0, text->find_first_of(" \t\r\n\v\f"));
  Log(4, "Calculating vondo installer sha", id, false);
  auto actual = core::HashFileSHA256(executable);
  if (!actual) return {false, actual.error()};
  // The comparison ignores letter case, so an upper-case digest file matches the lower-case hex
  // from the hash.
  return {EqualFoldAscii(expected, *actual), std::nullopt};
}

MaybeError InstallVondo(const std::string& conf, const std::string& id) {
  Log(4, "Installing Vondo", id, false);
  std::error_code ec;
  // An existing folder is not an error. Only a failure to create it stops the installation.
  fs::create_directories(Host(kVondoFolder), ec);
  if (ec) {
    Log(2, "Error during Vondo folder creation: " + ec.message(), id, false);
    return Error(ec.message());
  }
  // Fetched aside, put in place only once verified.
  fs::path executable = Host(kVondoExecutable), digest = Host(kVondoDigestFile);
  // For example, ".../TarnivEX-Vondo-signed.exe.sha256.download". A failed install therefore never
  // overwrites the installed digest file.
  fs::path side_digest = digest;
  side_digest += ".download";
  auto held = NewBuildFile(id);
  if (!held) return held.error();
  if (auto err = DownloadVondoFile(**held, side_digest, id)) {
    (void)platform::RemoveFile(side_digest);
    return err;
  }
  // VerifyBuild has already deleted both files on refusal, so no clean-up is needed here.
  if (auto err = VerifyBuild(**held, side_digest, id)) return err;
  if (auto err = (*held)->CopyTo(executable)) {
    (void)platform::RemoveFile(side_digest);
    return err;
  }
  (void)(*held)->Remove();
  // If the digest cannot be moved into place, the side file is deleted and the installation goes
  // on without it.
  if (auto err = platform::MoveFileReplacing(side_digest, digest)) (void)platform::RemoveFile(side_digest);

  // The configuration is written only after the executable is in place, and just before the
  // "install" verb runs.
  if (auto err = WriteConf(conf)) return err;
  if (auto err = RunVerb("install")) {
    Log(2, "Error during Vondo installation", id, false);
    return err;
  }
  Log(4, "Vondo installation completed", id, false);
  return std::nullopt;
}

MaybeError UpdateVondoConf(const std::string& conf, const std::string& id) {
  Log(4, "Updating Vondo Config", id, false);
  // The wanted text is hashed in memory and compared with the file's hash, letter case aside, so
  // identical text causes no rewrite and no restart.
  const std::string wanted = Sha256Hex(conf);
  bool differs = true;
  // A missing file differs from any text: it is written below, not failed on for ever.
  if (platform::PathExists(Host(kVondoConfigFile))) {
    // The opened handle is not read from. It only makes an unreadable file fail here, while the
    // hash itself is taken by path.
    auto file = platform::InputFile::Open(Host(kVondoConfigFile));
    if (!file) {
      Log(2, "Error during Vondo local conf opening " + file.error().text(), id, false);
      return file.error();
    }
    auto local = core::HashFileSHA256(Host(kVondoConfigFile));
    if (!local) {
      Log(2, "Error during Vondo local conf calculation " + local.error().text(), id, false);
      return local.error();
    }
    differs = !EqualFoldAscii(wanted, *local);
  }
  if (differs) {
    Log(3, "Vondo configuration is not at the latest version", id, false);
    if (auto err = WriteConf(conf)) return err;
    // The service is restarted only when the text was rewritten. An unchanged file leaves it
    // running as it is.
    if (auto err = RunVerb("restart")) return err;
  }
  Log(4, "Vondo configuration updated", id, false);
  return std::nullopt;
}

MaybeError UpdateVondo(const std::string& id) {
  Log(4, "Updating Vondo", id, false);
  // Each run gets a fresh directory, so runs do not share leftover files.
  auto created = platform::MakeUniqueDirectory("C:/Program Files/OrvakAgent/TarnivEX-Vondo", "Vondo-Updater");
  if (!created) {
    std::string text = "Error during Vondo update directory creation: " + created.error().text();
    Log(2, text, id, false);
    return Error(text);
  }
  RemoveTreeOnExit cleanup{platform::MapPath(*created)};
  const fs::path work = cleanup.path;
  const fs::path repository_digest = work / "TarnivEX-Vondo-signed.exe.sha256";
  if (auto err = http::DownloadFile(repository_digest, RepositoryUrl() + ".sha256")) return err;
  // A missing installed executable cannot be hashed, so it ends the update with that error instead
  // of reinstalling.
  auto compared = IsEqualShaAndExe(repository_digest, Host(kVondoExecutable), id);
  if (compared.error) return compared.error;
  if (compared.equal) {
    Log(4, "Vondo is at the latest version", id, false);
    return std::nullopt;
  }
  Log(4, "Vondo is not at the latest version", id, false);

  // The new build first, verified, while the old one keeps running.
  auto held = NewBuildFile(id);
  if (!held) return held.error();
  const fs::path new_digest = work / "new.sha256";
  if (auto err = DownloadVondoFile(**held, new_digest, id)) return err;
  if (auto err = VerifyBuild(**held, new_digest, id)) return err;

  // If the stop fails, nothing has been moved yet, so the old build stays in place.
  if (auto err = RunVerb("stop")) {
    Log(2, "Error during Vondo stop", id, false);
    return err;
  }
  const fs::path executable = Host(kVondoExecutable), digest = Host(kVondoDigestFile);
  const fs::path old_executable = work / "previous.exe", old_digest = work / "previous.sha256";
  // True when the installed digest was moved aside, which means it can be put back later.
  const bool kept_digest = !platform::MoveFileReplacing(digest, old_digest);
  // Puts the old build back and starts it again.
  auto roll_back = [&] {
    if (!platform::MoveFileReplacing(old_executable, executable) && kept_digest) {
      (void)platform::MoveFileReplacing(old_digest, digest);
    }
    if (auto err = RunVerb("start")) Log(2, "Error during Vondo starting", id, false);
  };
  // If the old executable cannot be moved aside, the new one is never copied: the digest goes back
  // and the old service is started again, ignoring the result.
  if (auto err = platform::MoveFileReplacing(executable, old_executable)) {
    if (kept_digest) (void)platform::MoveFileReplacing(old_digest, digest);
    (void)RunVerb("start");
    return err;
  }
  if (auto err = (*held)->CopyTo(executable)) {
    roll_back();
    return err;
  }
  (void)(*held)->Remove();
  (void)platform::MoveFileReplacing(new_digest, digest);
  if (auto err = RunVerb("start")) {
    Log(2, "Error during Vondo starting", id, false);
    // The rollback moves the old executable over the new one and restores the old digest over the
    // new one.
    roll_back();
    return err;
  }
  Log(4, "Vondo updated", id, false);
  return std::nullopt;
}

MaybeError RestartVondo(const std::string& id) {
  Log(4, "Restart Vondo service", id, false);
  // The verb sent is "start", not "restart".
  return RunVerb("start");
}

MaybeError UninstallVondo(const std::string& id) {
  if (auto err = RunVerb("uninstall")) {
    Log(2, "Error during Vondo uninstalling", id, false);
    return Error("Error during Vondo uninstalling" + err->text());
  }
  // The folders are removed only after the uninstall verb succeeds. The first removal failure
  // stops the loop, so the data folder is left when the program folder cannot be removed.
  for (const char* folder : {kVondoFolder, kVondoDataFolder}) {
    if (auto err = platform::RemoveTree(platform::MapPath(folder))) {
      Log(2, std::string("Error during removing folder: ") + folder, id, false);
      return Error(std::string("Error during removing folder: ") + folder + " - " + err->text());
    }
  }
  Log(4, "Vondo correctly uninstalled", id, false);
  return std::nullopt;
}

}  // namespace orvak::modules::tarnivex_agent
