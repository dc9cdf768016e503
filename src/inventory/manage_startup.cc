/*
 * Decides whether the startup inventory is submitted on this run. A missing state file is first
 * created as a back-dated record; the stored fingerprints are then loaded, the inventory is
 * collected and hashed, and a submission happens when a known fingerprint changed or the period
 * expired. The new state is committed before submitting. StartupClock lets the current time and
 * the first offset be injected; each failing step returns its own result code.
 */
#include "inventory/manage_startup.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "core/locations.h"
#include "core/log.h"
#include "inventory/collect.h"
#include "inventory/startup_hash.h"
#include "inventory/startup_state.h"
#include "inventory/submit_startup.h"
#include "platform/paths.h"

namespace orvak::inventory {
namespace {

using std::chrono::system_clock;

// An injected clock wins; otherwise the system clock is used.
system_clock::time_point Now(const StartupClock& clock) { return clock.now ? clock.now() : system_clock::now(); }

int64_t FirstOffsetHours(const StartupClock& clock) {
  if (clock.first_offset_hours) return clock.first_offset_hours();
  // Seeded from the current time in nanoseconds, so an uninjected offset is uniform over 0 to 11
  // hours inclusive.
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(Now(clock).time_since_epoch()).count();
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  return std::uniform_int_distribution<int64_t>(0, 11)(generator);
}

// Only not_found counts as missing; any other status error leaves the file treated as present, and
// loading it reports the problem.
bool StateFileMissing() {
  std::error_code ec;
  return std::filesystem::status(platform::MapPath(kStartupStateFile), ec).type() ==
         std::filesystem::file_type::not_found;
}

// A back-dated record without fingerprints: the first submission then falls due between
// the period minus 11 hours and the full period.
MaybeError CreateStartupState(const StartupClock& clock) {
  const int64_t hours = FirstOffsetHours(clock);
  const auto dir = platform::MapPath(kStartupStateDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create " + dir.string() + ": " + ec.message());
  StartupInfoState fresh;
  // With an offset of 5 hours, LastStartupSubmit is now in epoch seconds minus 18000.
  fresh.LastStartupSubmit =
      std::chrono::duration_cast<std::chrono::seconds>(Now(clock).time_since_epoch()).count() - hours * 3600;
  return CommitStartupState(fresh);
}

// The first stored fingerprint that is known and differs, in this order, decides.
bool Changed(const StartupInfoState& stored, const StartupInfoState& current) {
  // An empty stored fingerprint is skipped, so a freshly created record never counts as changed;
  // only expiry can make it due.
  for (auto field : {&StartupInfoState::Software, &StartupInfoState::IP, &StartupInfoState::KB,
                     &StartupInfoState::Roles}) {
    const std::string& kept = stored.*field;
    if (!kept.empty() && kept != current.*field) return true;
  }
  return false;
}

}  // namespace

StartupResult ManageStartupInfo(const core::AgentState& state, int64_t minutes) {
  return ManageStartupInfo(state, minutes, StartupClock{});
}

StartupResult ManageStartupInfo(const core::AgentState& state, int64_t minutes, const StartupClock& clock) {
  core::TraceScope trace("ManageStartupInfo");
  // After creation the record is loaded back like an existing one, so both paths go through
  // LoadStartupState.
  if (StateFileMissing()) {
    if (auto err = CreateStartupState(clock)) return {err, kStartupStateWriteFailed};
  }
  auto stored = LoadStartupState();
  if (stored.error) return {stored.error, kStartupStateReadFailed};

  auto info = CollectStartupInfo(state);
  if (!info) return {info.error(), kStartupCollectFailed};

  auto hashed = CalcStartupHash(*info, Now(clock));
  if (!hashed) return {hashed.error(), kStartupCollectFailed};
  const StartupInfoState current = *hashed;
  // Changed short-circuits the expiry test; both use the stored record from before this run.
  const bool due = Changed(stored.state, current) || AreSubmitStartupInfoExpired(stored.state, minutes, Now(clock));
  if (!due) {
    core::Log(core::kInfo, "Skipping submit startup info ", core::kCoreModule, state);
    return {};
  }
  core::Log(core::kInfo, "Submitting startup info ", core::kCoreModule, state);
  // Committed first: a refused submission waits for the next change or the next period
  // instead of being repeated on every run.
  if (auto err = CommitStartupState(current)) return {err, kStartupStateWriteFailed};
  // The state was already committed, so a failed submission is not retried until the next change
  // or the next period.
  if (auto err = SubmitStartupInfo(state, *info)) return {err, kStartupSubmitFailed};
  return {};
}

}  // namespace orvak::inventory
