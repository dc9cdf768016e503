/*
 * Defines the inventory records and, for each, a field table that pairs a JSON key with a printed
 * name and a member. StartupInfo joins a MachineInfo and a WindowsMachineInfo, which together hold
 * the software, address, KB and role lists. Every struct has a defaulted ==, so two inventories
 * are equal only when every member matches, with lists compared element by element in the same
 * order.
 */
#pragma once

// The machine inventory as the backend receives it. JSON keys and their order are the
// wire format; the lists are written as [] when empty, never as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace orvak::inventory {

struct Software {
  // CalcSoftwareUniqueString sorts by Name with a stable sort, so programs that share a name keep
  // the order they were collected in.
  std::string Name;
  std::string Architecture;  // "X64" or "X32"
  std::string Version;
  std::optional<std::string> Vendor;       // null when the publisher is empty
  std::optional<std::string> InstallDate;  // midnight UTC of the install day, RFC 3339
  uint64_t EstimatedSize = 0;

  // Compares all six members, so two entries that differ only in Architecture or InstallDate are
  // unequal.
  bool operator==(const Software&) const = default;
};

// One address of one interface.
struct IP {
  std::string Ip;
  std::string SubnetMask;
  std::string InterfaceName;
  int64_t InterfaceMTU = 0;
  std::string InterfaceMAC;                 // "aa:bb:..", empty when none
  std::vector<std::string> InterfaceFlags;  // never empty: ["0"] when no flag is set

  bool operator==(const IP&) const = default;
};

struct WindowsKB {
  std::string Name;
  std::string LastEventTime;  // as PowerShell printed it, UTC
  std::string Status;         // always "Completed"

  bool operator==(const WindowsKB&) const = default;
};

struct WindowsRole {
  // Id travels under the JSON key win_id and is printed as Id.
  int64_t Id = 0;
  std::string Name;
  std::string DisplayName;
  std::string Description;

  bool operator==(const WindowsRole&) const = default;
};

struct MachineInfo {
  std::string Uptime;    // the boot moment, RFC 3339 in the local zone
  std::string LastSeen;  // the collection moment, same form
  std::string Serial;
  std::string Manufacturer;
  std::string Model;
  std::string OS;
  std::string OSVersion;
  std::string Domain;
  // Order is part of equality: the same programs listed in another order make two MachineInfo
  // values unequal.
  std::vector<Software> InstalledSoftware;
  std::vector<IP> IPS;
  std::string AgentVersion;

  bool operator==(const MachineInfo&) const = default;
};

struct WindowsMachineInfo {
  std::vector<WindowsKB> KBs;
  std::vector<WindowsRole> EnabledRoles;
  // The int8_t fields hold -128 to 127, and they are cast to int before they are written to JSON
  // or printed.
  int8_t OsProductType = 0;
  int8_t OperatingSystemSKU = 0;

  bool operator==(const WindowsMachineInfo&) const = default;
};

struct StartupInfo {
  // The type is qualified because the member shares its name. Inside the class, an unqualified
  // MachineInfo would refer to this member.
  inventory::MachineInfo MachineInfo;
  WindowsMachineInfo WindowsInfo;

  bool operator==(const StartupInfo&) const = default;
};

// Field tables: JSON key, printed name, member.
constexpr auto DescribeRecord(std::type_identity<Software>) {
  // Each table gives a key and a printed name. A renamed member or key has to change here and in
  // the ToJson and FromJson overloads in startup_info.cc together.
  return record::Describe("inventory.Software", record::Field{"name", "Name", &Software::Name},
                          record::Field{"architecture", "Architecture", &Software::Architecture},
                          record::Field{"version", "Version", &Software::Version},
                          record::Field{"vendor", "Vendor", &Software::Vendor},
                          record::Field{"install_date", "InstallDate", &Software::InstallDate},
                          record::Field{"estimated_size", "EstimatedSize", &Software::EstimatedSize});
}

constexpr auto DescribeRecord(std::type_identity<IP>) {
  // The JSON key name belongs to InterfaceName here, while in Software the same key holds the
  // program's Name.
  return record::Describe("inventory.IP", record::Field{"ip", "Ip", &IP::Ip},
                          record::Field{"subnet_mask", "SubnetMask", &IP::SubnetMask},
                          record::Field{"name", "InterfaceName", &IP::InterfaceName},
                          record::Field{"mtu", "InterfaceMTU", &IP::InterfaceMTU},
                          record::Field{"mac", "InterfaceMAC", &IP::InterfaceMAC},
                          record::Field{"interface_flags", "InterfaceFlags", &IP::InterfaceFlags});
}

constexpr auto DescribeRecord(std::type_identity<WindowsKB>) {
  // The field is hotfix_id on the wire and Name when printed.
  return record::Describe("inventory.WindowsKB", record::Field{"hotfix_id", "Name", &WindowsKB::Name},
                          record::Field{"last_event_time", "LastEventTime", &WindowsKB::LastEventTime},
                          record::Field{"status", "Status", &WindowsKB::Status});
}

constexpr auto DescribeRecord(std::type_identity<WindowsRole>) {
  return record::Describe("inventory.WindowsRole", record::Field{"win_id", "Id", &WindowsRole::Id},
                          record::Field{"role", "Name", &WindowsRole::Name},
                          record::Field{"display_name", "DisplayName", &WindowsRole::DisplayName},
                          record::Field{"description", "Description", &WindowsRole::Description});
}

constexpr auto DescribeRecord(std::type_identity<MachineInfo>) {
  // serial_number and softwares are the keys whose printed names, Serial and InstalledSoftware,
  // differ most from them.
  return record::Describe("inventory.MachineInfo", record::Field{"uptime", "Uptime", &MachineInfo::Uptime},
                          record::Field{"last_seen", "LastSeen", &MachineInfo::LastSeen},
                          record::Field{"serial_number", "Serial", &MachineInfo::Serial},
                          record::Field{"manufacturer", "Manufacturer", &MachineInfo::Manufacturer},
                          record::Field{"model", "Model", &MachineInfo::Model},
                          record::Field{"os", "OS", &MachineInfo::OS},
                          record::Field{"os_version", "OSVersion", &MachineInfo::OSVersion},
                          record::Field{"domain", "Domain", &MachineInfo::Domain},
                          record::Field{"softwares", "InstalledSoftware", &MachineInfo::InstalledSoftware},
                          record::Field{"ips", "IPS", &MachineInfo::IPS},
                          record::Field{"agent_version", "AgentVersion", &MachineInfo::AgentVersion});
}

constexpr auto DescribeRecord(std::type_identity<WindowsMachineInfo>) {
  // os_type and os_sku carry the two int8_t fields.
  return record::Describe("inventory.WindowsMachineInfo", record::Field{"kbs", "KBs", &WindowsMachineInfo::KBs},
                          record::Field{"roles", "EnabledRoles", &WindowsMachineInfo::EnabledRoles},
                          record::Field{"os_type", "OsProductType", &WindowsMachineInfo::OsProductType},
                          record::Field{"os_sku", "OperatingSystemSKU", &WindowsMachineInfo::OperatingSystemSKU});
}

constexpr auto DescribeRecord(std::type_identity<StartupInfo>) {
  // The top level has only two keys, machine_info and windows_info.
  return record::Describe("inventory.StartupInfo", record::Field{"machine_info", "MachineInfo", &StartupInfo::MachineInfo},
                          record::Field{"windows_info", "WindowsInfo", &StartupInfo::WindowsInfo});
}

}  // namespace orvak::inventory
