/*
 * Turns entries into formatted lines and sends them out. Logger::Write stamps the time and copies
 * the hook under mu_, runs the hook outside the lock, then formats the entry and writes it to each
 * output under mu_ again, so lines from different threads do not interleave. JsonFormatter gathers
 * members in a sorted map and renames fields that clash with level, msg or time. UTCFormatter only
 * feeds JsonFormatter a UTC breakdown.
 */
#include "core/logger.h"

#include <cstdio>
#include <exception>
#include <map>

#include "platform/local_time.h"

namespace orvak::core {

std::string_view LevelWord(Level level) {
  switch (level) {
    case kPanic: return "panic";
    case kFatal: return "fatal";
    case kError: return "error";
    case kWarning: return "warning";
    case kInfo: return "info";
    case kDebug: return "debug";
    case kTrace: return "trace";
  }
  return "unknown";
}

JsonFormatter::JsonFormatter(TimeLayout layout) : layout_(std::move(layout)) {
  // A null layout falls back to RFC 3339, so layout_ is always callable.
  if (!layout_) layout_ = [](const CivilTime& t) { return FormatRfc3339(t); };
}

std::string JsonFormatter::Format(const LogEntry& entry) const {
  return FormatAt(entry, platform::LocalCivil(entry.time));
}

std::string JsonFormatter::FormatAt(const LogEntry& entry, const CivilTime& time) const {
  std::map<std::string, json::Value> members;
  if (entry.fields.is_object()) {
    for (auto it = entry.fields.begin(); it != entry.fields.end(); ++it) {
      const std::string& key = it.key();
      // A field named "msg" is kept as "fields.msg", leaving "msg" for the message itself.
      bool clash = key == "level" || key == "msg" || key == "time";
      members[clash ? "fields." + key : key] = it.value();
    }
  }
  members["level"] = std::string(LevelWord(entry.level));
  members["msg"] = entry.message;
  members["time"] = layout_(time);
  json::Value object = json::Value::object();
  // Members come out of the map in key order and are inserted into the object in that order.
  for (auto& [key, value] : members) object[key] = std::move(value);
  return json::Encode(object) + "\n";
}

std::string UTCFormatter::Format(const LogEntry& entry) const { return inner_.FormatAt(entry, UtcCivil(entry.time)); }

Logger::Logger()
    : formatter_(std::make_shared<JsonFormatter>()), outputs_{std::make_shared<StdoutWriter>()} {}

void Logger::SetThreshold(Level threshold) {
  std::lock_guard lock(mu_);
  threshold_ = threshold;
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutputs(std::vector<std::shared_ptr<LineWriter>> outputs) {
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void Logger::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

bool Logger::Enabled(Level level) const {
  std::lock_guard lock(mu_);
  return level <= threshold_;
}

void Logger::Write(Level level, std::string_view message, json::Value fields) {
  Hook hook;
  LogEntry entry{level, std::string(message), {}, std::move(fields)};
  {
    std::lock_guard lock(mu_);
    // The threshold is checked before the hook runs, so dropped entries never reach it; lower
    // numbers are more severe.
    if (level > threshold_) return;
    entry.time = clock_ ? clock_() : std::chrono::system_clock::now();
    // Only panic, fatal and error (0 to 2) take a copy of the hook.
    if (level <= kError) hook = hook_;
  }
  // The hook may take its time (it waits on the network); other threads keep logging.
  if (hook) {
    try {
      hook(entry);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Failed to fire hook\n");
    }
  }

  std::lock_guard lock(mu_);
  // A null formatter drops the entry after the hook has already seen it.
  if (formatter_ == nullptr) return;
  std::string line = formatter_->Format(entry);
  for (const auto& output : outputs_) {
    if (auto err = output->Write(line)) {
      std::fprintf(stderr, "Failed to write to log, %s\n", err->text().c_str());
      std::fflush(stderr);
      break;
    }
  }
}

}  // namespace orvak::core
