#pragma once

// The managed modules' own rolling logs, apart from the core log. Two shapes:
//  - local time: RFC 1123 local times; fields agent_version, calling_file ("path:line") and
//    machine_id (log-shipping and system monitor modules);
//  - UTC: RFC 3339 UTC times; fields agent_version, calling_file and calling_line
//    (NSClient, patch client and WinRM modules).
// Module records never reach the error tracker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/logger.h"
#include "core/rolling_file.h"

namespace orvak::modules {

enum class LogShape { kLocalTime, kUtc };

struct ModuleLogSpec {
  std::string directory;  // Windows path, created at start with its parents
  std::string file;       // Windows path of the live file
  LogShape shape = LogShape::kUtc;
  uint64_t max_size = core::kMegabyte;  // rotate when a record would pass this
  int max_backups = 3;                  // rotated files kept
};

inline constexpr int kModuleLogMaxAgeDays = 5;

// Raised after a panic-level module record was written, to end the module run; the runner
// catches it at its boundary. Deliberately not a std::exception: it carries the record,
// not a message.
struct ModuleAbort {
  core::LogEntry record;
};

class ModuleLogger {
 public:
  explicit ModuleLogger(ModuleLogSpec spec);
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  // Creates the directory and sends records to the rolling file, then standard output. Until
  // then records go to standard output only. `clock` names rotated files (tests).
  MaybeError Open(std::function<std::chrono::system_clock::time_point()> clock = nullptr);

  // A record without fields. Panic: written, then ModuleAbort. Fatal: written, then the
  // process ends with status 1. Debug and trace are dropped.
  void Write(core::Level level, std::string_view message);

  // A UTC-shape record: levels 0, 2, 3 and 4 write; 0 then aborts the module run.
  void LogUtc(uint32_t level, std::string_view message, const std::source_location& where);

  // A local-time-shape record for levels 2, 3 and 4; level 0 only when `panic_aborts`, and
  // then the record is followed by ModuleAbort. With `pause` set, a panic first tells the
  // operator where the log is and, when one is there (SetOperatorPresent), waits for a line
  // on the console; with nobody there it takes end of input at once.
  void LogLocal(uint32_t level, std::string_view message, std::string_view machine_id,
                const std::source_location& where, bool panic_aborts, bool pause = false);

  // Where the pause talks to the operator (standard input and output by default).
  void SetConsole(std::istream* in, std::ostream* out);

  core::Logger& logger() { return logger_; }
  const ModuleLogSpec& spec() const { return spec_; }
  // Waits until the rolling file's pending pruning and compression are done.
  void WaitForCleanup();

 private:
  void WriteRecord(core::Level level, std::string_view message, json::Value fields);

  const ModuleLogSpec spec_;
  core::Logger logger_;
  std::mutex mu_;  // guards file_ and the console
  std::shared_ptr<core::RollingFile> file_;
  std::istream* console_in_;
  std::ostream* console_out_;
};

// The five module loggers, created on first use and never destroyed (abandoned module
// workers may still write while the process ends).
ModuleLogger& TarnivexAgentLogger();
ModuleLogger& SystemMonitorLogger();
ModuleLogger& NSClientLogger();
ModuleLogger& VabLogger();
ModuleLogger& WinRMLogger();

// Whether a person can answer the panic pause: the driver says so for -interactive; until
// then, only when a person can see the console (never under the scheduled task).
void SetOperatorPresent(bool present);

// Opens all five, creating their directories. Called once at process start, right after
// core logging; an error means the program cannot start.
MaybeError InitModuleLoggers();

}  // namespace orvak::modules
