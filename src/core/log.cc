/*
 * Owns the process-wide core logger and the rolling file behind it. Core() builds the logger on
 * first use, writing UTC JSON lines to standard output; InitCoreLogging then points it at a
 * rolling file in the log directory plus standard output, and swaps that file into the shared
 * record that WaitForCoreLogCleanup reads under the mutex. Log maps level numbers and adds module,
 * state, version and execution fields. TimeTrack and TraceScope time work at trace level.
 */
#include "core/log.h"

#include <cctype>
#include <filesystem>
#include <utility>

#include "base/json.h"
#include "base/time_text.h"
#include "core/execution.h"
#include "core/locations.h"
#include "core/rolling_file.h"
#include "core/settings.h"
#include "platform/busy_files.h"
#include "platform/paths.h"

namespace orvak::core {
namespace {

// The file is kept here as well as in the logger's outputs, so that WaitForCoreLogCleanup can
// reach its clean-up thread.
struct CoreLogging {
  Logger logger;
  std::shared_ptr<RollingFile> file;
  std::mutex mu;  // guards `file`
};

// Created on first use and never destroyed: threads that the run abandons may still log
// while the process ends.
CoreLogging& Core() {
  static CoreLogging* core = [] {
    auto* c = new CoreLogging();
    c->logger.SetFormatter(std::make_shared<UTCFormatter>());
    c->logger.SetThreshold(kInfo);
    return c;
  }();
  return *core;
}

}  // namespace

std::string CoreLogFileName(std::string_view invocation_path) {
  std::string_view path = invocation_path;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A bare "C:name" keeps only the name.
  if (slash == std::string_view::npos && base.size() >= 2 && base[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(base[0]))) {
    base.remove_prefix(2);
  }
  // An empty remainder, as for "" or "C:", becomes ".", which gives "..log".
  if (base.empty()) base = ".";
  return std::string(base) + ".log";
}

MaybeError InitCoreLogging(std::string_view invocation_path) {
  std::filesystem::path dir = platform::MapPath(kLogDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());

  auto file = std::make_shared<RollingFile>(RollingFileOptions{
      .path = dir / CoreLogFileName(invocation_path),
      .max_size = 1 * kMegabyte,
      .max_backups = 3,
      .max_age_days = 5,
      .compress = true,
      .local_time_names = false,
  });
  CoreLogging& core = Core();
  core.logger.SetFormatter(std::make_shared<UTCFormatter>());
  core.logger.SetOutputs({file, std::make_shared<StdoutWriter>()});
  core.logger.SetThreshold(kInfo);
  // A file operation that had to wait for a scanner's hold leaves a trace.
  platform::SetBusyReporter([](std::string_view line) { LogPlain(kWarning, line); });
  // The old file is released only at return, after the lock is dropped, so its destructor's join
  // of its clean-up thread never runs while mu is held.
  std::shared_ptr<RollingFile> previous;
  {
    std::lock_guard lock(core.mu);
    previous = std::exchange(core.file, file);
  }
  return std::nullopt;
}

Logger& CoreLogger() { return Core().logger; }

void WaitForCoreLogCleanup() {
  std::shared_ptr<RollingFile> file;
  {
    std::lock_guard lock(Core().mu);
    file = Core().file;
  }
  // The copied pointer keeps the file alive during the wait without holding mu through it.
  if (file) file->WaitForCleanup();
}

void SetForwardHook(ForwardHook hook) { CoreLogger().SetHook(std::move(hook)); }

void Log(uint32_t level, std::string_view message, std::string_view module, const AgentState& state) {
  Level write_level;
  switch (level) {
    case kPanic:
    case kError: write_level = kError; break;
    case kWarning: write_level = kWarning; break;
    case kInfo: write_level = kInfo; break;
    // kFatal, kDebug, kTrace and unknown numbers end here with no entry.
    default: return;
  }
  const ExecutionIdentity& execution = Execution();
  json::Value fields = json::Value::object();
  fields["agent_module"] = std::string(module);
  fields["agent_state"] = json::ToJson(state);
  fields["agent_version"] = GetSettings().version;
  fields["execution_start"] = FormatRfc3339Utc(execution.start);
  fields["execution_uuid"] = execution.uuid;
  CoreLogger().Write(write_level, message, std::move(fields));
  // The entry is written before the throw, so the panic message reaches the hook and the outputs
  // first.
  if (level == kPanic) throw SafetyStop(message);
}

void LogPlain(Level level, std::string_view message) { CoreLogger().Write(level, message); }

void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view label) {
  Logger& logger = CoreLogger();
  // Checking first avoids building the text while trace is below the threshold.
  if (!logger.Enabled(kTrace)) return;
  auto elapsed = std::chrono::steady_clock::now() - start;
  logger.Write(kTrace, std::string(label) + " took " + FormatDuration(elapsed));
}

TraceScope::TraceScope(std::string label) : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {
  Logger& logger = CoreLogger();
  if (logger.Enabled(kTrace)) logger.Write(kTrace, label_ + " starting");
}

TraceScope::~TraceScope() { TimeTrack(start_, label_); }

}  // namespace orvak::core
