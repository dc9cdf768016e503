#include "platform/services.h"

#include "base/text.h"
#include "platform/machine_records_posix.h"

// The stand-in reads machine/services.json afresh for every question, as the real manager
// answers from its live database: a tool that installed a service is seen at once.
namespace orvak::platform {

struct ServiceManager::Handle {};
struct Service::Handle {
  std::shared_ptr<ServiceManager::Handle> manager;  // a service handle keeps its manager open
};

Result<ServiceManager> ServiceManager::Connect() { return ServiceManager(std::make_shared<Handle>()); }

Result<std::vector<std::string>> ServiceManager::ListServices() const {
  auto records = ReadMachineRecords("services.json");
  if (!records) return std::unexpected(records.error());
  std::vector<std::string> names;
  for (const auto& r : *records) names.push_back(RecordText(r, "Name"));
  return names;
}

Result<Service> ServiceManager::Open(std::string_view name) const {
  auto records = ReadMachineRecords("services.json");
  if (!records) return std::unexpected(records.error());
  for (const auto& r : *records) {
    std::string found = RecordText(r, "Name");
    if (EqualFoldAscii(found, name)) return Service(found, std::make_shared<Service::Handle>(handle_));
  }
  return Fail(kServiceDoesNotExist);
}

Result<ServiceState> Service::QueryState() const {
  auto records = ReadMachineRecords("services.json");
  if (!records) return std::unexpected(records.error());
  for (const auto& r : *records) {
    if (EqualFoldAscii(RecordText(r, "Name"), name_)) return ServiceStateFromText(RecordText(r, "State"));
  }
  // Deleted while open: the real manager answers so for a service marked for deletion.
  return Fail("The specified service has been marked for deletion.");
}

}  // namespace orvak::platform
