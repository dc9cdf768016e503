/*
 * Retries file operations while another program holds the file, and sends one line about each
 * retried operation to a replaceable reporter kept in a mutex-guarded static.
 */
#include "platform/busy_files.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>

#include "base/wait.h"

namespace orvak::platform {
namespace {

std::mutex& ReporterMutex() {
  static std::mutex m;
  return m;
}

BusyReporter& CurrentReporter() {
  static BusyReporter reporter;
  return reporter;
}

void Report(const std::string& line) {
  BusyReporter reporter;
  {
    std::lock_guard lock(ReporterMutex());
    // The reporter is copied under the lock and called outside it, so a slow reporter, or one that
    // calls SetBusyReporter itself, never blocks other threads or deadlocks.
    reporter = CurrentReporter();
  }
  if (reporter) {
    reporter(line);
  } else {
    std::cerr << line + "\n" << std::flush;
  }
}

}  // namespace

void SetBusyReporter(BusyReporter reporter) {
  std::lock_guard lock(ReporterMutex());
  CurrentReporter() = std::move(reporter);
}

MaybeError RetryWhileBusy(std::string_view what, const std::function<FileAttempt()>& attempt) {
  std::chrono::milliseconds paused{0};
  std::chrono::milliseconds pause = kBusyFirstPause;
  int retries = 0;
  while (true) {
    FileAttempt result = attempt();
    if (!result.error || !result.busy || paused >= kBusyRetryLimit) {
      if (retries > 0) {
        Report(std::string(what) + ": the file was in use by another program; " +
               (result.error ? "gave up after " : "done after ") + std::to_string(retries) + " retries over " +
               std::to_string(paused.count()) + " ms" + (result.error ? ": " + result.error->text() : ""));
      }
      return result.error;
    }
    // The pauses run 100, 200, 400, 800, 1600, 3200, then 5000 four times, then a last 3700 that
    // brings the total to exactly 30000 ms; the next busy failure after that is returned.
    const auto next = std::min(pause, kBusyRetryLimit - paused);
    SleepFor(next);
    paused += next;
    ++retries;
    pause = std::min(pause * 2, kBusyLongestPause);
  }
}

}  // namespace orvak::platform
