/*
 * Collects log lines in memory. MemoryWriter appends each line under its mutex and returns copies.
 * CoreLogCapture points the process-wide core logger at one such writer with a frozen clock, and
 * on destruction sends the logger back to standard output with its own clock.
 */
#include "tests/support/log_capture.h"

#include "core/log.h"

namespace orvak::testing {

MaybeError MemoryWriter::Write(std::string_view line) {
  // The lock is needed because several threads may log at once; Lines copies the vector under the
  // same lock so callers never see a vector being appended to.
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return std::nullopt;
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

CoreLogCapture::CoreLogCapture(std::chrono::system_clock::time_point now)
    : writer_(std::make_shared<MemoryWriter>()) {
  core::Logger& logger = core::CoreLogger();
  logger.SetOutputs({writer_});
  logger.SetClock([now] { return now; });
  logger.SetHook(nullptr);
  logger.SetThreshold(core::kInfo);
}

CoreLogCapture::~CoreLogCapture() {
  core::Logger& logger = core::CoreLogger();
  logger.SetOutputs({std::make_shared<core::StdoutWriter>()});
  logger.SetClock(nullptr);
  logger.SetHook(nullptr);
  logger.SetThreshold(core::kInfo);
}

}  // namespace orvak::testing
