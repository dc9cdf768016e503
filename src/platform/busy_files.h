#pragma once

// Scanners, indexers and backup agents open new and changed files for a moment. A move, a
// replacing rename or a delete that meets such a file fails with a sharing violation, an
// access denial or a lock violation, which a little later would succeed. The file
// operations that put files in place or delete them (file_moves.h, the atomic write of
// files.h, self-replacement) therefore retry those failures for a bounded time with growing
// pauses, taken through SleepFor so that tests spend none, and report each operation that
// needed a retry.
//
// POSIX stand-in: a file is busy while a marker named like it plus ".sim-busy" lies beside
// it (the simulated machine's scanner); operations on it then fail as Windows would.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

// The pauses between attempts: the first, doubling up to the longest, until they add up
// to the limit.
inline constexpr std::chrono::milliseconds kBusyFirstPause{100};
inline constexpr std::chrono::milliseconds kBusyLongestPause{5'000};
inline constexpr std::chrono::milliseconds kBusyRetryLimit{30'000};

// One attempt of a file operation: its error, and whether that error is one a program
// holding the file open causes.
struct FileAttempt {
  MaybeError error;
  bool busy = false;
};

// Runs `attempt` until it succeeds, fails for another reason, or fails busy after the
// pauses reached kBusyRetryLimit; returns the last error. `what` names the operation in the
// report.
MaybeError RetryWhileBusy(std::string_view what, const std::function<FileAttempt()>& attempt);

// Receives one line for each operation that met a busy file (retried, then done or given
// up). Installed by the logging at start; until then the lines go to standard error.
using BusyReporter = std::function<void(std::string_view line)>;
void SetBusyReporter(BusyReporter reporter);

// Holds a file busy as a scanner would, until released or destroyed: on Windows the file
// open without write or delete sharing; on the stand-in its marker. For tests.
class BusyFileForTesting {
 public:
  explicit BusyFileForTesting(const std::filesystem::path& path);
  ~BusyFileForTesting();
  BusyFileForTesting(const BusyFileForTesting&) = delete;
  BusyFileForTesting& operator=(const BusyFileForTesting&) = delete;
  // Whether the hold was taken.
  bool held() const;
  void Release();

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;  // Windows: the open file
  bool held_ = false;
};

}  // namespace orvak::platform
