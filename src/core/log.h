#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/agent_state.h"
#include "core/logger.h"

namespace orvak::core {

inline constexpr std::string_view kSafetyStopPrefix = "Safety panic Brovix:";

// The safety stop: raised after an essential failure was logged at panic level. Its
// message is kSafetyStopPrefix directly followed by the logged message.
class SafetyStop : public std::runtime_error {
 public:
  explicit SafetyStop(std::string_view message) : std::runtime_error(std::string(kSafetyStopPrefix) + std::string(message)) {}
};

// Sets up the core logger at process start: threshold info, the log directory with its
// parents, the rolling file named after the last element of `invocation_path` plus ".log"
// (then standard output). Errors mean the program cannot start.
MaybeError InitCoreLogging(std::string_view invocation_path);

// The core log file's name for an invocation path: its last element, split at "/" and
// "\\", plus ".log" ("orvakagent-updater.exe.log").
std::string CoreLogFileName(std::string_view invocation_path);

// The core logger that every core entry goes through. Until InitCoreLogging it writes to
// standard output only.
Logger& CoreLogger();

// Waits until the core log file's pending pruning and compression are done.
void WaitForCoreLogCleanup();

// Receives every entry at error level or worse, synchronously, before it is written;
// outside the logger's lock. Installed once at start by error tracking.
using ForwardHook = Logger::Hook;
void SetForwardHook(ForwardHook hook);

// One core entry with the module label and the state. Level 0 writes an error entry and
// then throws SafetyStop; 2, 3, 4 write error, warning, info; anything else writes nothing.
void Log(uint32_t level, std::string_view message, std::string_view module, const AgentState& state);

// A plain entry (level, msg, time only), as written straight to the logger.
void LogPlain(Level level, std::string_view message);

// The plain trace entry "<label> took <duration>" (below the threshold, so not recorded).
void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view label);

// Writes "<label> starting" at trace level now and the TimeTrack entry on every way out.
class TraceScope {
 public:
  explicit TraceScope(std::string label);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace orvak::core
