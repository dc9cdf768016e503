#pragma once

// Reporting to the error-tracking service: message events sent in the background, and the
// logger's hook that forwards entries at error level or worse while the writer waits.
// Failures to deliver are reported on standard error and never reach the caller.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/log.h"

namespace orvak::core {

// SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT_ID
struct Dsn {
  std::string public_key;
  std::string secret_key;  // usually absent
  std::string host;        // with ":PORT" when the DSN names one
  std::string path;        // between host and project id: "" or "/a/b"
  std::string project_id;

  // https://HOST[:PORT][/PATH]/api/PROJECT_ID/envelope/
  std::string EnvelopeUrl() const;
};

Result<Dsn> ParseDsn(std::string_view text);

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
};

// One client of the service. Queued events go out on a worker thread of their own that
// the process never has to join: it may end with the worker still running.
class ErrorTracker {
 public:
  static Result<std::shared_ptr<ErrorTracker>> Create(ErrorTrackerOptions options);
  ~ErrorTracker();  // drops what is still queued
  ErrorTracker(const ErrorTracker&) = delete;
  ErrorTracker& operator=(const ErrorTracker&) = delete;

  // Sends now and waits at most `limit` for the service's answer.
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

inline constexpr std::chrono::milliseconds kForwardWait{4000};
inline constexpr char kErrorTrackingInitLabel[] = "Sentry initialization failed";

// The logger's hook: each entry at panic, fatal or error level goes to `tracker` at once,
// holding the writing thread at most `wait`. The entry's members travel as extra data.
ForwardHook MakeForwardHook(std::shared_ptr<const ErrorTracker> tracker, std::chrono::milliseconds wait);

// Set-up at process start, after the logger. With the environment "LOCAL" it writes the
// plain entry "Sentry disabled" and leaves tracking off. Otherwise it creates the event
// client and the forwarding hook with the run's tags. An error means the client could not
// be created; the plain fatal entry is already written and the process must end with 1.
MaybeError InitErrorTracking(std::chrono::milliseconds forward_wait = kForwardWait);

// Sends `text` as a message event in the background; returns at once.
void CaptureMessage(std::string_view text);

// Waits until pending message events are delivered or `limit` passed; true when delivered.
bool FlushEvents(std::chrono::milliseconds limit);

// Forgets the process's client and hook, so a test can set tracking up again.
void ResetErrorTracking();

}  // namespace orvak::core
