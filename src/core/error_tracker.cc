#include "core/error_tracker.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/dsn.h"
#include "platform/http_transport.h"
#include "platform/stack_trace.h"

namespace orvak::core {
namespace {

constexpr char kClientName[] = "orvakagent-updater";
constexpr size_t kMaxMessageChars = 8192;
constexpr size_t kMaxTagChars = 200;
// The service's category for event items.
constexpr char kEventCategory[] = "error";

// The first `max` characters (UTF-8 code points) of `text`.
std::string CutChars(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// RFC 3339 in UTC with milliseconds, so events of one second keep their order.
std::string EventTime(std::chrono::system_clock::time_point t) {
  CivilTime c = UtcCivil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.millisecond);
  return buf;
}

void Report(std::string_view what) {
  std::string line = "error tracking: " + std::string(what) + "\n";
  std::cerr << line << std::flush;
}

struct QueuedEvent {
  ErrorEvent event;
  std::vector<platform::StackFrame> frames;
};

json::Value ThreadsJson(const std::vector<platform::StackFrame>& frames) {
  json::Value list = json::Value::array();
  // The service wants the outermost call first.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    json::Value frame = json::Value::object();
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(it->address));
    frame["instruction_addr"] = addr;
    if (!it->function.empty()) frame["function"] = it->function;
    if (!it->module.empty()) frame["package"] = it->module;
    list.push_back(std::move(frame));
  }
  json::Value thread = json::Value::object();
  thread["current"] = true;
  thread["stacktrace"] = json::Value{{"frames", std::move(list)}};
  return json::Value{{"values", json::Value::array({std::move(thread)})}};
}

}  // namespace

struct ErrorTracker::Shared {
  ErrorTrackerOptions options;
  std::string url;
  std::string auth;
  std::string client;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedEvent> queue;
  uint64_t queued = 0;
  uint64_t handled = 0;
  bool worker_started = false;
  bool stop = false;

  json::Value EventJson(const ErrorEvent& e, const std::string& event_id,
                        const std::vector<platform::StackFrame>& frames) const {
    json::Value event = json::Value::object();
    event["event_id"] = event_id;
    event["timestamp"] = EventTime(e.timestamp);
    event["platform"] = "native";
    event["level"] = e.level;
    if (!e.logger.empty()) event["logger"] = e.logger;
    event["logentry"] = json::Value{{"formatted", CutChars(e.message, kMaxMessageChars)}};
    if (!options.environment.empty()) event["environment"] = options.environment;
    if (!options.release.empty()) event["release"] = options.release;
    if (!options.tags.empty()) {
      json::Value tags = json::Value::object();
      // The service drops empty values anyway.
      for (const auto& [k, v] : options.tags) {
        if (!v.empty()) tags[CutChars(k, kMaxTagChars)] = CutChars(v, kMaxTagChars);
      }
      if (!tags.empty()) event["tags"] = std::move(tags);
    }
    event["extra"] = e.extra.is_object() ? e.extra : json::Value::object();
    if (!frames.empty()) event["threads"] = ThreadsJson(frames);
    event["sdk"] = json::Value{{"name", kClientName}, {"version", options.release}};
    return event;
  }

  MaybeError Deliver(const ErrorEvent& e, const std::vector<platform::StackFrame>& frames,
                     std::chrono::milliseconds limit) const {
    RateLimits& limits = *options.rate_limits;
    if (limits.IsLimited(kEventCategory)) {
      if (limits.TakeAnnouncement()) {
        LogPlain(kWarning, "The error-tracking service limits events: error events are dropped until the limit passes");
      }
      return Error(std::string(kEventRateLimited));
    }
    auto uuid = NewUuidV4();
    if (!uuid) return Error("no event id: " + uuid.error().text());
    std::string event_id = *uuid;
    std::erase(event_id, '-');
    std::string payload = json::Encode(EventJson(e, event_id, frames));
    json::Value header = json::Value::object();
    header["event_id"] = event_id;
    header["sent_at"] = EventTime(std::chrono::system_clock::now());
    json::Value item = json::Value::object();
    item["type"] = "event";
    item["length"] = payload.size();

    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"X-Sentry-Auth", auth},
                       {"Content-Type", "application/x-sentry-envelope"},
                       {"User-Agent", client}};
    request.body = json::Encode(header) + "\n" + json::Encode(item) + "\n" + payload + "\n";
    request.total_timeout = std::max(limit, std::chrono::milliseconds(1));
    auto response = platform::PerformHttp(request);
    if (!response) return response.error();
    limits.Update(response->status, response->Header("Retry-After"), response->Header("X-Sentry-Rate-Limits"));
    if (response->status < 200 || response->status > 299) {
      return Error("the service answered " + std::to_string(response->status) + ": " +
                   CutBytes(TrimSpace(response->body), 200));
    }
    return std::nullopt;
  }

  static void Work(std::shared_ptr<Shared> self) {
    while (true) {
      QueuedEvent next;
      {
        std::unique_lock lock(self->mu);
        self->cv.wait(lock, [&] { return self->stop || !self->queue.empty(); });
        if (self->stop) return;
        next = std::move(self->queue.front());
        self->queue.pop_front();
      }
      if (auto err = self->Deliver(next.event, next.frames, self->options.delivery_timeout);
          err && err->text() != kEventRateLimited) {
        Report("could not send the event: " + err->text());
      }
      {
        std::lock_guard lock(self->mu);
        ++self->handled;
      }
      self->cv.notify_all();
    }
  }
};

Result<std::shared_ptr<ErrorTracker>> ErrorTracker::Create(ErrorTrackerOptions options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  auto shared = std::make_shared<Shared>();
  shared->url = dsn->EnvelopeUrl();
  shared->client = std::string(kClientName) + "/" + (options.release.empty() ? "0" : options.release);
  shared->auth = "Sentry sentry_version=7, sentry_client=" + shared->client + ", sentry_key=" + dsn->public_key;
  if (!dsn->secret_key.empty()) shared->auth += ", sentry_secret=" + dsn->secret_key;
  shared->options = std::move(options);
  if (!shared->options.rate_limits) shared->options.rate_limits = std::make_shared<RateLimits>();
  return std::shared_ptr<ErrorTracker>(new ErrorTracker(std::move(shared)));
}

ErrorTracker::ErrorTracker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ErrorTracker::~ErrorTracker() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
}

MaybeError ErrorTracker::Send(const ErrorEvent& event, std::chrono::milliseconds limit) const {
  return shared_->Deliver(event, {}, limit);
}

void ErrorTracker::Enqueue(ErrorEvent event) {
  QueuedEvent queued{std::move(event), {}};
  if (shared_->options.attach_stack_trace) queued.frames = platform::CaptureStackTrace(1);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stop) return;
    if (shared_->queue.size() >= shared_->options.queue_limit) {
      Report("queue full, event dropped");
      return;
    }
    shared_->queue.push_back(std::move(queued));
    ++shared_->queued;
    if (!shared_->worker_started) {
      // Detached: the worker holds its own reference, and the process may end under it.
      std::thread(&Shared::Work, shared_).detach();
      shared_->worker_started = true;
    }
  }
  shared_->cv.notify_all();
}

bool ErrorTracker::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  uint64_t target = shared_->queued;
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->handled >= target; });
}

ForwardHook MakeForwardHook(std::shared_ptr<const ErrorTracker> tracker, std::chrono::milliseconds wait) {
  return [tracker = std::move(tracker), wait](const LogEntry& entry) {
    if (entry.level > kError) return;
    ErrorEvent event;
    event.level = entry.level == kError ? "error" : "fatal";
    event.message = entry.message;
    event.timestamp = entry.time;
    event.extra = entry.fields.is_object() ? entry.fields : json::Value::object();
    if (auto err = tracker->Send(event, wait); err && err->text() != kEventRateLimited) {
      Report("could not forward the log entry: " + err->text());
    }
  };
}

}  // namespace orvak::core
