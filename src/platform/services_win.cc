/*
 * Wraps the Windows service control manager. Connect opens the manager handle. Open opens a
 * service through it, and each service's handle holds a shared pointer to the manager's handle, so
 * the service closes first and the manager closes when its last holder goes. ListServices
 * enumerates in pages, and QueryState reads the live status.
 */
#include "platform/services.h"

#include <windows.h>

#include <vector>

#include "platform/win_text.h"

namespace orvak::platform {

struct ServiceManager::Handle {
  SC_HANDLE manager = nullptr;
  ~Handle() {
    if (manager) CloseServiceHandle(manager);
  }
};

struct Service::Handle {
  std::shared_ptr<ServiceManager::Handle> manager;  // closed after the service
  SC_HANDLE service = nullptr;
  ~Handle() {
    if (service) CloseServiceHandle(service);
  }
};

Result<ServiceManager> ServiceManager::Connect() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return Fail(SystemErrorText(GetLastError()));
  auto handle = std::make_shared<Handle>();
  handle->manager = manager;
  return ServiceManager(std::move(handle));
}

Result<std::vector<std::string>> ServiceManager::ListServices() const {
  std::vector<std::string> names;
  // Starts with a 64 KiB buffer, which is enlarged only when the system reports that it needs
  // more.
  std::vector<BYTE> buffer(64 * 1024);
  DWORD resume = 0;
  while (true) {
    DWORD needed = 0, count = 0;
    // Each call fills as many entries as fit and returns their count; `resume` carries the
    // position over, so the next call goes on from where the last one stopped.
    BOOL ok = EnumServicesStatusExW(handle_->manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                                    SERVICE_STATE_ALL, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                                    &count, &resume, nullptr);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err != ERROR_MORE_DATA) return Fail(SystemErrorText(err));
    // The name pointers lead into `buffer`, so the names are copied out before the next call
    // reuses it.
    auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) names.push_back(Narrow(entries[i].lpServiceName));
    if (ok) break;
    // When `needed` is larger, the buffer grows for the next page; otherwise the same size is
    // reused.
    if (needed > buffer.size()) buffer.resize(needed);
  }
  return names;
}

Result<Service> ServiceManager::Open(std::string_view name) const {
  SC_HANDLE service = OpenServiceW(handle_->manager, Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (!service) return Fail(SystemErrorText(GetLastError()));
  auto handle = std::make_shared<Service::Handle>();
  handle->manager = handle_;
  handle->service = service;
  // The name is kept as the caller spelled it, not in the manager's own spelling.
  return Service(std::string(name), std::move(handle));
}

Result<ServiceState> Service::QueryState() const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(handle_->service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return Fail(SystemErrorText(GetLastError()));
  }
  // The system's state numbers are the enum's values 1 to 7, so the value is cast without a table.
  return static_cast<ServiceState>(status.dwCurrentState);
}

}  // namespace orvak::platform
