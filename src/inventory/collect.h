#pragma once

// Collection of the machine inventory. Most facts come from PowerShell commands, installed
// software from the registry, addresses from the interface list and the boot moment from
// the tick count. Only the boot moment and the operating system are essential; any other
// piece that fails is warned about and left empty.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/agent_state.h"
#include "inventory/startup_info.h"

namespace orvak::inventory {

// The limit for each inventory command. Every function below takes it as a parameter so
// that tests can shorten it.
inline constexpr std::chrono::milliseconds InventoryShellTimeout{std::chrono::seconds(45)};

inline constexpr char kOsCommand[] =
    "Get-CimInstance Win32_OperatingSystem | select Version, Caption, ProductType, OperatingSystemSKU | "
    "convertto-json";
inline constexpr char kHotfixCommand[] =
    "get-hotfix | select @{N='Description';E={$_.Description}}, @{N='HotFixID';E={ $_.HotFixID}}, "
    "@{N='InstalledOn';E={$_.InstalledOn.touniversaltime().tostring(\"yyyy-MM-ddTHH:mm:ssZ\")}} | convertto-json";
inline constexpr char kRolesCommand[] =
    "Get-WindowsFeature | Where-Object {$_.InstallState -eq 'Installed'} | ConvertTo-Json";
inline constexpr char kDomainCommand[] = "(Get-WmiObject Win32_ComputerSystem).Domain";
inline constexpr char kSerialCommand[] = "(Get-WmiObject Win32_BIOS).SerialNumber";
inline constexpr char kManufacturerCommand[] = "(Get-WmiObject Win32_ComputerSystem).Manufacturer";
inline constexpr char kModelCommand[] = "(Get-WmiObject Win32_ComputerSystem).Model";

// The whole inventory. `state` only labels the warnings. Fails (with an empty record)
// only when the boot moment or the operating system cannot be had.
Result<StartupInfo> CollectStartupInfo(const core::AgentState& state,
                                       std::chrono::milliseconds shell_timeout = InventoryShellTimeout);

// The boot moment, RFC 3339 in the local zone: now minus the uptime in whole seconds.
Result<std::string> GetLastRebootTimestamp();

struct WindowsVersion {
  std::string caption;
  std::string version;
  int8_t product_type = 0;
  int8_t sku = 0;
};
Result<WindowsVersion> GetWindowsVersion(std::chrono::milliseconds timeout = InventoryShellTimeout);

// One command's standard output as is (line end included); the runner's error if any.
Result<std::string> GetWmiInfo(const std::string& command, std::chrono::milliseconds timeout = InventoryShellTimeout);

// Installed hotfixes that carry an install date.
Result<std::vector<WindowsKB>> collectKBsPWSH(std::chrono::milliseconds timeout = InventoryShellTimeout);

// The uninstall keys of both registry views, 64-bit first, in key order.
Result<std::vector<Software>> CollectInstalledSoftwares();

// Installed Windows features. A machine where the command fails has none; output that
// does not parse as a list (as with exactly one feature) is an error.
Result<std::vector<WindowsRole>> CollectWindowsRoles(std::chrono::milliseconds timeout = InventoryShellTimeout);

// One entry per unicast address with its network, in interface order.
Result<std::vector<IP>> GetLocalAddresses();

}  // namespace orvak::inventory
