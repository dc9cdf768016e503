#include "core/error_tracking.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/certificate.h"
#include "core/execution.h"
#include "core/settings.h"
#include "core/state.h"
#include "platform/http_transport.h"
#include "platform/stack_trace.h"

namespace orvak::core {
namespace {

constexpr char kClientName[] = "orvakagent-updater";
constexpr size_t kMaxMessageChars = 8192;
constexpr size_t kMaxTagChars = 200;

Error DsnError(std::string_view what) { return Error("invalid DSN: " + std::string(what)); }

bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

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

std::string Dsn::EnvelopeUrl() const { return "https://" + host + path + "/api/" + project_id + "/envelope/"; }

Result<Dsn> ParseDsn(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || !EqualFoldAscii(text.substr(0, kScheme.size()), kScheme)) {
    return std::unexpected(DsnError("the scheme must be https"));
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(DsnError("unexpected query"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(DsnError("missing public key"));

  Dsn dsn;
  std::string_view user = authority.substr(0, at);
  if (size_t colon = user.find(':'); colon != std::string_view::npos) {
    dsn.secret_key = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  if (user.empty()) return std::unexpected(DsnError("missing public key"));
  if (user.size() != 32 || !AllHex(user)) {
    return std::unexpected(DsnError("the public key must be 32 hexadecimal digits"));
  }
  dsn.public_key = std::string(user);

  std::string_view host = authority.substr(at + 1);
  if (host.empty()) return std::unexpected(DsnError("missing host"));
  size_t host_end = host.front() == '[' ? host.find(']') : host.find(':');
  if (host.front() == '[') {
    if (host_end == std::string_view::npos) return std::unexpected(DsnError("invalid host"));
    ++host_end;
  }
  std::string_view name = host.substr(0, host_end);
  if (name.empty() || name == "[]") return std::unexpected(DsnError("missing host"));
  if (host_end < host.size()) {
    if (host[host_end] != ':') return std::unexpected(DsnError("invalid host"));
    std::string_view port = host.substr(host_end + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
      return std::unexpected(DsnError("invalid port \"" + std::string(port) + "\""));
    }
  }
  dsn.host = std::string(host);

  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return std::unexpected(DsnError("missing project id"));
  if (!AllDigits(project)) return std::unexpected(DsnError("the project id must be a number"));
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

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
    event["message"] = CutChars(e.message, kMaxMessageChars);
    if (!options.environment.empty()) event["environment"] = options.environment;
    if (!options.release.empty()) event["release"] = options.release;
    if (!options.tags.empty()) {
      json::Value tags = json::Value::object();
      for (const auto& [k, v] : options.tags) tags[CutChars(k, kMaxTagChars)] = CutChars(v, kMaxTagChars);
      event["tags"] = std::move(tags);
    }
    event["extra"] = e.extra.is_object() ? e.extra : json::Value::object();
    if (!frames.empty()) event["threads"] = ThreadsJson(frames);
    event["sdk"] = json::Value{{"name", kClientName}, {"version", options.release}};
    return event;
  }

  MaybeError Deliver(const ErrorEvent& e, const std::vector<platform::StackFrame>& frames,
                     std::chrono::milliseconds limit) const {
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
      if (auto err = self->Deliver(next.event, next.frames, self->options.delivery_timeout)) {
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
    if (auto err = tracker->Send(event, wait)) Report("could not forward the log entry: " + err->text());
  };
}

namespace {

struct Process {
  std::mutex mu;
  std::shared_ptr<ErrorTracker> events;
};

Process& Current() {
  // Never destroyed: the process ends with _Exit, possibly with a worker still sending.
  static Process* process = new Process;
  return *process;
}

std::shared_ptr<ErrorTracker> EventClient() {
  std::lock_guard lock(Current().mu);
  return Current().events;
}

}  // namespace

MaybeError InitErrorTracking(std::chrono::milliseconds forward_wait) {
  const Settings& settings = GetSettings();
  if (settings.environment == "LOCAL") {
    LogPlain(kInfo, "Sentry disabled");
    return std::nullopt;
  }
  auto events = ErrorTracker::Create(ErrorTrackerOptions{.dsn = settings.dsn,
                                                         .environment = settings.environment,
                                                         .release = settings.version,
                                                         .attach_stack_trace = true});
  if (!events) {
    LogPlain(kFatal, std::string(kErrorTrackingInitLabel) + ": " + events.error().text());
    return events.error();
  }

  std::vector<std::pair<std::string, std::string>> tags = {
      {"environment", settings.environment},
      {"agent_version", settings.version},
      {"execution_uuid", Execution().uuid},
      {"os", "windows"},
  };
  if (auto pelagora_id = GetPelagoraIDFromCert()) tags.emplace_back("pelagora_id", *pelagora_id);
  if (LoadResult loaded = LoadState(); !loaded.error) tags.emplace_back("machine_id", loaded.state.MachineID);

  // Without a hook entries are simply not forwarded.
  if (auto hook = ErrorTracker::Create(ErrorTrackerOptions{.dsn = settings.dsn,
                                                           .environment = settings.environment,
                                                           .release = settings.version,
                                                           .tags = std::move(tags)})) {
    SetForwardHook(MakeForwardHook(*hook, forward_wait));
  }
  std::lock_guard lock(Current().mu);
  Current().events = *events;
  return std::nullopt;
}

void CaptureMessage(std::string_view text) {
  auto client = EventClient();
  if (!client) return;
  ErrorEvent event;
  event.level = "info";
  event.message = std::string(text);
  client->Enqueue(std::move(event));
}

bool FlushEvents(std::chrono::milliseconds limit) {
  auto client = EventClient();
  if (!client) return true;
  return client->Flush(limit);
}

void ResetErrorTracking() {
  SetForwardHook(nullptr);
  std::lock_guard lock(Current().mu);
  Current().events.reset();
}

}  // namespace orvak::core
