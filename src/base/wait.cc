/*
 * Keeps one process-wide replaceable sleeper behind a mutex; SleepFor copies it under the lock and
 * calls it after releasing the lock.
 */
#include "base/wait.h"

#include <mutex>
#include <thread>

namespace orvak {
namespace {

std::mutex& SleeperMutex() {
  static std::mutex m;
  return m;
}

Sleeper& CurrentSleeper() {
  static Sleeper sleeper;
  return sleeper;
}

}  // namespace

void SleepFor(std::chrono::milliseconds duration) {
  Sleeper sleeper;
  {
    std::lock_guard lock(SleeperMutex());
    // Called outside the lock, so a long wait does not block SetSleeper or other sleepers.
    sleeper = CurrentSleeper();
  }
  if (sleeper) {
    sleeper(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

Sleeper SetSleeper(Sleeper sleeper) {
  std::lock_guard lock(SleeperMutex());
  // The previous sleeper is returned so the caller can restore it.
  Sleeper previous = std::move(CurrentSleeper());
  CurrentSleeper() = std::move(sleeper);
  return previous;
}

}  // namespace orvak
