#pragma once

// The local service control manager: connect, list the services' names, open one by name
// and query its state. Handles are closed when the last copy of an object goes, service
// before manager.
//
// POSIX stand-in: $ORVAK_SIM_ROOT/machine/services.json, a JSON array of service records
// with the property names of WMI's Win32_Service, shared with the WMI stand-in and with the
// machine's tools (sc, wmic, the PE loader) that install, start and remove services:
//
//   [{"Name": "fluentdwinsvc", "DisplayName": "Fluentd Windows Service",
//     "State": "Running", "StartMode": "Auto",
//     "PathName": "C:\\opt\\td-agent\\bin\\ruby.exe", "ProcessId": 4242}]
//
// State is one of "Stopped", "Start Pending", "Stop Pending", "Running", "Continue Pending",
// "Pause Pending", "Paused"; StartMode one of "Boot", "System", "Auto", "Manual",
// "Disabled". A machine without the file has no services. Names are matched without regard
// to case, as the service manager does.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

// The service manager's state numbers.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// WMI's words for the states ("Running", "Start Pending", ...), both ways.
std::string_view ServiceStateText(ServiceState state);
Result<ServiceState> ServiceStateFromText(std::string_view text);

class Service {
 public:
  const std::string& name() const { return name_; }
  Result<ServiceState> QueryState() const;

  struct Handle;

 private:
  friend class ServiceManager;
  Service(std::string name, std::shared_ptr<Handle> handle) : name_(std::move(name)), handle_(std::move(handle)) {}
  std::string name_;
  std::shared_ptr<Handle> handle_;
};

class ServiceManager {
 public:
  // Connects to the local service manager with full access.
  static Result<ServiceManager> Connect();

  // The names of all services, in the manager's order.
  Result<std::vector<std::string>> ListServices() const;
  // The service of exactly that name (letter case aside); an error when there is none.
  Result<Service> Open(std::string_view name) const;

  struct Handle;

 private:
  explicit ServiceManager(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// The service manager's text for a name it does not know.
inline constexpr char kServiceDoesNotExist[] = "The specified service does not exist as an installed service.";

}  // namespace orvak::platform
