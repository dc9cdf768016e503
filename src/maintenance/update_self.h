#pragma once

// The self-update at the start of each run: the published build's digest is compared with
// the installed executable's, and a different, properly signed build replaces the running
// executable. The current run goes on with the old code; the next start runs the new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/agent_state.h"
#include "maintenance/start_gate.h"

namespace orvak::maintenance {

inline constexpr char kDefaultUpdateChannel[] = "production";
inline constexpr char kInstalledUpdater[] = "C:/Program Files/OrvakAgent/orvakagent-updater.exe";
inline constexpr char kDownloadedDigest[] = "C:/Program Files/OrvakAgent/orvakagent-updater.exe.md5";
inline constexpr char kDownloadedBuild[] = "C:/Program Files/OrvakAgent/orvakagent-updater.exe.new";
inline constexpr uintmax_t kMaxDigestFileBytes = 64 * 1024;

// The digest file published next to each build; its keys are the field names.
struct MD5Check {
  std::string FileName;  // not used
  std::string MD5;
};

constexpr auto DescribeRecord(std::type_identity<MD5Check>) {
  return record::Describe("maintenance.MD5Check", record::Field{"FileName", "FileName", &MD5Check::FileName},
                          record::Field{"MD5", "MD5", &MD5Check::MD5});
}

// The state's update channel, or "production" when it has none.
std::string UpdateChannel(const core::AgentState& state);
// Update base URL + "/windows/orvakagent/" + channel + "/orvakagent-updater.exe".
std::string BuildUrl(std::string_view channel);
// The same followed by ".md5".
std::string DigestUrl(std::string_view channel);

struct UpdateSelfOptions {
  // The executable that a new build replaces; empty: the running program's own.
  std::filesystem::path target;
  // How long a new build may take to show that it starts.
  std::chrono::milliseconds start_limit = kStartGateLimit;
};

// The publisher that new builds must come from: the signer of `running_image`, else the
// build setting; nothing when neither names one.
std::optional<std::string> PinnedPublisher(const std::filesystem::path& running_image);

// No error when the installed build matches the published digest or the replacement
// succeeded; otherwise the first failure. A build is applied only when its signature
// verifies, it comes from the pinned publisher and it starts; a build refused for any of
// these is remembered by its published digest and not downloaded again while published.
MaybeError UpdateSelf(const core::AgentState& state, const UpdateSelfOptions& options = {});

}  // namespace orvak::maintenance
