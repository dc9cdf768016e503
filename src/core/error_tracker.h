#pragma once

// A client of the error-tracking service: events sent at once or queued for a worker thread,
// and the logger's hook that forwards entries at error level or worse while the writer waits.
// Failures to deliver are reported on standard error and never reach the caller.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/log.h"
#include "core/rate_limits.h"

namespace orvak::core {

struct ErrorEvent {
  std::string level = "error";  // fatal, error, warning, info, debug
  std::string message;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::string logger;  // left out when empty
  json::Value extra = json::Value::object();
};

struct ErrorTrackerOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  std::vector<std::pair<std::string, std::string>> tags;
  bool attach_stack_trace = false;  // for queued events: the stack of the thread that queued them
  std::chrono::milliseconds delivery_timeout{30'000};  // per queued event
  size_t queue_limit = 100;                            // queued events beyond this are dropped
  // The service's limits, shared by every client of the process; a record of its own when
  // left empty.
  std::shared_ptr<RateLimits> rate_limits;
};

// Send's error for an event dropped because the service limits its category.
inline constexpr std::string_view kEventRateLimited = "event dropped: the service limits error events";

// One client of the service. Queued events go out on a worker thread of their own that
// the process never has to join: it may end with the worker still running.
class ErrorTracker {
 public:
  static Result<std::shared_ptr<ErrorTracker>> Create(ErrorTrackerOptions options);
  ~ErrorTracker();  // drops what is still queued
  ErrorTracker(const ErrorTracker&) = delete;
  ErrorTracker& operator=(const ErrorTracker&) = delete;

  // Sends now and waits at most `limit` for the service's answer. While the service limits
  // events, nothing is sent (the error is kEventRateLimited); the first such drop under
  // each new limit is logged as a warning.
  MaybeError Send(const ErrorEvent& event, std::chrono::milliseconds limit) const;
  // Queues the event for the worker and returns at once.
  void Enqueue(ErrorEvent event);
  // Waits until the events queued before the call were handled (sent or failed) or
  // `limit` passed; true when they were.
  bool Flush(std::chrono::milliseconds limit);

  struct Shared;

 private:
  explicit ErrorTracker(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};


// The logger's hook: each entry at panic, fatal or error level goes to `tracker` at once,
// holding the writing thread at most `wait`. The entry's members travel as extra data.
ForwardHook MakeForwardHook(std::shared_ptr<const ErrorTracker> tracker, std::chrono::milliseconds wait);

}  // namespace orvak::core
