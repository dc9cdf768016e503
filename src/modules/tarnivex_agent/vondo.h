#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/held_file.h"

namespace orvak::modules::tarnivex_agent {

inline constexpr char kVondoService[] = "TarnivEX-Vondo";
inline constexpr char kVondoFolder[] = "C:/Program Files/OrvakAgent/TarnivEX-Vondo/";
inline constexpr char kVondoExecutable[] = "C:/Program Files/OrvakAgent/TarnivEX-Vondo/TarnivEX-Vondo-signed.exe";
inline constexpr char kVondoDigestFile[] = "C:/Program Files/OrvakAgent/TarnivEX-Vondo/TarnivEX-Vondo-signed.exe.sha256";
inline constexpr char kVondoConfigFile[] = "C:/Program Files/OrvakAgent/TarnivEX-Vondo/conf.json";
inline constexpr char kVondoDataFolder[] = "C:/ProgramData/OrvakAgent/TarnivEX-Vondo/";
inline constexpr char kVondoRepositoryPath[] = "/windows/vondo/production/TarnivEX-Vondo-signed.exe";
inline constexpr char kVondoChecksumMismatch[] = "downloaded executable failed checksum verification";

// States of IsVondoCorrectlyInstalled.
enum VondoState : int { kVondoRunning = 0, kVondoUnknown = 1, kVondoStopped = 2, kVondoAbsent = 3 };

struct VondoStatus {
  MaybeError error;
  int state = kVondoUnknown;
};
VondoStatus IsVondoCorrectlyInstalled(const std::string& id);

// Installs from the repository; the build is checked beside its place and only a verified
// one is moved where it will run.
MaybeError InstallVondo(const std::string& conf, const std::string& id);
MaybeError UninstallVondo(const std::string& id);
MaybeError RestartVondo(const std::string& id);
// Rewrites conf.json and restarts the service when the text differs (or the file is gone).
MaybeError UpdateVondoConf(const std::string& conf, const std::string& id);
// Replaces the executable when the repository's digest differs. The new build is fetched
// and verified before the service is stopped; a swap or start that fails puts the old
// executable back and starts it.
MaybeError UpdateVondo(const std::string& id);

// Downloads the repository's executable into the held file (left unsealed) and its digest
// file to the given host path.
MaybeError DownloadVondoFile(platform::HeldFile& executable, const std::filesystem::path& digest,
                             const std::string& id);

struct Comparison {
  bool equal = false;
  MaybeError error;
};
// Whether the digest file's digest (its text up to the first white space) is the SHA-256 of
// the executable, letter case aside.
Comparison IsEqualShaAndExe(const std::filesystem::path& digest_file, const std::filesystem::path& executable,
                            const std::string& id);

}  // namespace orvak::modules::tarnivex_agent
