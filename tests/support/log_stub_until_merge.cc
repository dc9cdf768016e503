// TEMPORARY: a minimal stand-in for the core logger so that this branch's tests link. It
// goes away when the real logger arrives; nothing here is the logger's behaviour.

#include <iostream>
#include <mutex>

#include "base/time_text.h"
#include "core/execution.h"
#include "core/log.h"
#include "core/settings.h"

namespace orvak::core {
namespace {

// These are function-local statics, so they are built on first use and exist even if logging
// starts during static initialisation.
std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
ForwardHook& Hook() {
  static ForwardHook hook;
  return hook;
}

const char* LevelWord(Level level) {
  switch (level) {
    case kPanic: return "panic";
    case kFatal: return "fatal";
    case kError: return "error";
    case kWarning: return "warning";
    case kInfo: return "info";
    default: return "debug";
  }
}

// Entries no higher than kError go to the forward hook first; every entry is then printed as one
// JSON line on standard output.
void Write(const LogEntry& entry) {
  if (entry.level <= kError) {
    // The hook is copied under the lock and called after the lock is released. A hook that logs or
    // calls SetForwardHook therefore cannot deadlock on this non-recursive mutex.
    ForwardHook hook;
    {
      std::lock_guard lock(HookMutex());
      hook = Hook();
    }
    if (hook) hook(entry);
  }
  // The level, msg and time keys are set after the fields are copied, so they overwrite any field
  // with the same name.
  json::Value line = entry.fields;
  line["level"] = LevelWord(entry.level);
  line["msg"] = entry.message;
  line["time"] = FormatRfc3339Utc(entry.time);
  std::cout << json::Encode(line) << "\n" << std::flush;
}

}  // namespace

void SetForwardHook(ForwardHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

void Log(uint32_t level, std::string_view message, std::string_view module, const AgentState& state) {
  // Only panic, error, warning and info are kept; any other value, such as debug or fatal, returns
  // without output.
  if (level != kPanic && level != kError && level != kWarning && level != kInfo) return;
  LogEntry entry;
  // A panic is written as an error entry; only the throw after writing sets it apart.
  entry.level = level == kPanic ? kError : static_cast<Level>(level);
  entry.message = std::string(message);
  entry.time = std::chrono::system_clock::now();
  entry.fields["agent_module"] = std::string(module);
  entry.fields["agent_state"] = ToJson(state);
  entry.fields["agent_version"] = GetSettings().version;
  entry.fields["execution_start"] = FormatRfc3339Utc(Execution().start);
  entry.fields["execution_uuid"] = Execution().uuid;
  Write(entry);
  if (level == kPanic) throw SafetyStop(message);
}

void LogPlain(Level level, std::string_view message) {
  // Levels above kInfo, such as debug, are dropped.
  if (level > kInfo) return;
  Write(LogEntry{level, std::string(message), std::chrono::system_clock::now(), json::Value::object()});
}

// Neither timing helper reports anything: TimeTrack ignores its arguments, and TraceScope only
// keeps its label and start time.
void TimeTrack(std::chrono::steady_clock::time_point, std::string_view) {}

TraceScope::TraceScope(std::string label) : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}
TraceScope::~TraceScope() = default;

}  // namespace orvak::core
