#pragma once

// Once per run: collect the inventory, compare its fingerprints with the stored ones and
// submit it when something changed or the last submission has grown older than the
// period.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "core/agent_state.h"

namespace orvak::inventory {

// Result codes beside the error; 0 exactly when there is no error.
inline constexpr int64_t kStartupDone = 0;
inline constexpr int64_t kStartupStateWriteFailed = 4;  // directory or file not writable
inline constexpr int64_t kStartupStateReadFailed = 5;   // file unreadable or not parsable
inline constexpr int64_t kStartupCollectFailed = 6;
inline constexpr int64_t kStartupSubmitFailed = 7;

struct StartupResult {
  MaybeError error;
  int64_t exit_code = kStartupDone;
};

// The time and the first-call offset, replaceable in tests.
struct StartupClock {
  // The current moment; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Hours (0 to 11) that the first record is back-dated by, so that machines installed
  // together do not all submit at once. A generator seeded with the time when empty.
  std::function<int64_t()> first_offset_hours;
};

StartupResult ManageStartupInfo(const core::AgentState& state, int64_t minutes);
StartupResult ManageStartupInfo(const core::AgentState& state, int64_t minutes, const StartupClock& clock);

}  // namespace orvak::inventory
