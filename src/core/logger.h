#pragma once

// A structured, levelled logger: each entry becomes one formatted line that goes to the
// outputs in order. The core log and the module logs are instances of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time_text.h"
#include "core/line_writer.h"

namespace orvak::core {

// Level numbers used throughout; entries below info are dropped.
enum Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelWord(Level level);

// An entry as the logger holds it before formatting.
struct LogEntry {
  Level level = kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  json::Value fields = json::Value::object();  // empty for plain entries
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The whole line, line feed included.
  virtual std::string Format(const LogEntry& entry) const = 0;
};

// One JSON object per line: the entry's fields with `level`, `msg` and `time`, members in
// the alphabetical order of their keys (values inside them keep their own order). A field
// that would clash with those three is kept as "fields.<key>".
class JsonFormatter : public Formatter {
 public:
  using TimeLayout = std::function<std::string(const CivilTime&)>;

  // `layout` writes the entry's time (RFC 3339 by default).
  explicit JsonFormatter(TimeLayout layout = nullptr);

  // The time in the machine's local zone.
  std::string Format(const LogEntry& entry) const override;
  // The time as already broken down by the caller.
  std::string FormatAt(const LogEntry& entry, const CivilTime& time) const;

 private:
  TimeLayout layout_;
};

// Converts the entry's time to UTC and hands the entry to the JSON formatter.
class UTCFormatter : public Formatter {
 public:
  explicit UTCFormatter(JsonFormatter inner = JsonFormatter()) : inner_(std::move(inner)) {}
  std::string Format(const LogEntry& entry) const override;

 private:
  JsonFormatter inner_;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Sees each entry at error level or worse, in the writing thread, before it is written.
  using Hook = std::function<void(const LogEntry&)>;

  // Threshold info, JSON lines with RFC 3339 local times, standard output only.
  Logger();

  void SetThreshold(Level threshold);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  // Every entry goes to each output in turn; when one fails, the rest are skipped and
  // the failure is reported on standard error.
  void SetOutputs(std::vector<std::shared_ptr<LineWriter>> outputs);
  void SetHook(Hook hook);
  void SetClock(Clock clock);

  bool Enabled(Level level) const;

  // Writes one entry when `level` passes the threshold. Never fails towards the caller.
  void Write(Level level, std::string_view message, json::Value fields = json::Value::object());

 private:
  mutable std::mutex mu_;
  Level threshold_ = kInfo;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<LineWriter>> outputs_;
  Hook hook_;
  Clock clock_;
};

}  // namespace orvak::core
