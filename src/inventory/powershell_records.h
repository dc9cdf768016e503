/*
 * Declares the records that PowerShell's JSON output is read into, each with a field table of JSON
 * key, printed name and member. The tables list the same keys in the same order as the FromJson
 * overloads in powershell_records.cc, so a key added to one must be added to the other.
 */
#pragma once

// The shapes of PowerShell's JSON output that the inventory reads. Keys not listed are
// ignored; null leaves a field empty; a number too wide for its field is an error.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace orvak::inventory {

struct RAWWinOSInfo {
  std::string Name;  // "Caption"
  std::string Version;
  // int8_t holds only -128 to 127, so a ProductType or OperatingSystemSKU above 127 fails the
  // decode instead of wrapping.
  int8_t ProductType = 0;
  int8_t OperatingSystemSKU = 0;
};

struct RAWWindowsKBs {
  std::string HotFixID;
  std::string Description;
  // InstalledOn is kept as the text PowerShell printed and is not parsed.
  std::string InstalledOn;
};

struct RAWWindowsRoleAdditionalInfo {
  int64_t NumericId = 0;
};

struct RAWWindowsRole {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  RAWWindowsRoleAdditionalInfo AdditionalInfo;
};

constexpr auto DescribeRecord(std::type_identity<RAWWinOSInfo>) {
  // Caption maps to Name here. In every other table the key and the printed name match.
  return record::Describe("inventory.RAWWinOSInfo", record::Field{"Caption", "Name", &RAWWinOSInfo::Name},
                          record::Field{"Version", "Version", &RAWWinOSInfo::Version},
                          record::Field{"ProductType", "ProductType", &RAWWinOSInfo::ProductType},
                          record::Field{"OperatingSystemSKU", "OperatingSystemSKU", &RAWWinOSInfo::OperatingSystemSKU});
}

constexpr auto DescribeRecord(std::type_identity<RAWWindowsKBs>) {
  return record::Describe("inventory.RAWWindowsKBs", record::Field{"HotFixID", "HotFixID", &RAWWindowsKBs::HotFixID},
                          record::Field{"Description", "Description", &RAWWindowsKBs::Description},
                          record::Field{"InstalledOn", "InstalledOn", &RAWWindowsKBs::InstalledOn});
}

constexpr auto DescribeRecord(std::type_identity<RAWWindowsRoleAdditionalInfo>) {
  return record::Describe("inventory.RAWWindowsRoleAdditionalInfo",
                          record::Field{"NumericId", "NumericId", &RAWWindowsRoleAdditionalInfo::NumericId});
}

// AdditionalInfo is listed as a nested record, described by the RAWWindowsRoleAdditionalInfo table
// above.
constexpr auto DescribeRecord(std::type_identity<RAWWindowsRole>) {
  return record::Describe("inventory.RAWWindowsRole", record::Field{"Name", "Name", &RAWWindowsRole::Name},
                          record::Field{"DisplayName", "DisplayName", &RAWWindowsRole::DisplayName},
                          record::Field{"Description", "Description", &RAWWindowsRole::Description},
                          record::Field{"AdditionalInfo", "AdditionalInfo", &RAWWindowsRole::AdditionalInfo});
}

}  // namespace orvak::inventory
