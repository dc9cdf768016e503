#include "core/error_tracking.h"

#include <mutex>

#include "core/certificate.h"
#include "core/execution.h"
#include "core/settings.h"
#include "core/state.h"

namespace orvak::core {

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
  // The service's limits hold for the whole process, whichever client met them.
  auto limits = std::make_shared<RateLimits>();
  auto events = ErrorTracker::Create(ErrorTrackerOptions{.dsn = settings.dsn,
                                                         .environment = settings.environment,
                                                         .release = settings.version,
                                                         .attach_stack_trace = true,
                                                         .rate_limits = limits});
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
                                                           .tags = std::move(tags),
                                                           .rate_limits = limits})) {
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
