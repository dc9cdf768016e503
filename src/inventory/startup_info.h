#pragma once

// The machine inventory as the backend receives it. JSON keys and their order are the
// wire format; the lists are written as [] when empty, never as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvak::inventory {

struct Software {
  std::string Name;
  std::string Architecture;  // "X64" or "X32"
  std::string Version;
  std::optional<std::string> Vendor;       // null when the publisher is empty
  std::optional<std::string> InstallDate;  // midnight UTC of the install day, RFC 3339
  uint64_t EstimatedSize = 0;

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
  std::vector<Software> InstalledSoftware;
  std::vector<IP> IPS;
  std::string AgentVersion;

  bool operator==(const MachineInfo&) const = default;
};

struct WindowsMachineInfo {
  std::vector<WindowsKB> KBs;
  std::vector<WindowsRole> EnabledRoles;
  int8_t OsProductType = 0;
  int8_t OperatingSystemSKU = 0;

  bool operator==(const WindowsMachineInfo&) const = default;
};

struct StartupInfo {
  inventory::MachineInfo MachineInfo;
  WindowsMachineInfo WindowsInfo;

  bool operator==(const StartupInfo&) const = default;
};

json::Value ToJson(const Software& s);
json::Value ToJson(const IP& ip);
json::Value ToJson(const WindowsKB& kb);
json::Value ToJson(const WindowsRole& role);
json::Value ToJson(const MachineInfo& info);
json::Value ToJson(const WindowsMachineInfo& info);
json::Value ToJson(const StartupInfo& info);

MaybeError FromJson(const json::Value& object, Software& out);
MaybeError FromJson(const json::Value& object, IP& out);
MaybeError FromJson(const json::Value& object, WindowsKB& out);
MaybeError FromJson(const json::Value& object, WindowsRole& out);
MaybeError FromJson(const json::Value& object, MachineInfo& out);
MaybeError FromJson(const json::Value& object, WindowsMachineInfo& out);
MaybeError FromJson(const json::Value& object, StartupInfo& out);

// The record with each field as Name:value, records in braces, lists in brackets, for
// trace records: {MachineInfo:{Uptime:... } WindowsInfo:{KBs:[] ...}}.
std::string PrintWithFieldNames(const StartupInfo& info);

// The default print form, values only: a record as "{" + its fields joined by spaces +
// "}", a list as "[" + its elements joined by spaces + "]", texts bare, integers in
// decimal; e.g. {[] [] 1 48}.
std::string PrintDefault(const WindowsMachineInfo& info);
std::string PrintDefault(const std::vector<WindowsRole>& roles);

}  // namespace orvak::inventory
