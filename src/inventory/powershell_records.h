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
  int8_t ProductType = 0;
  int8_t OperatingSystemSKU = 0;
};

struct RAWWindowsKBs {
  std::string HotFixID;
  std::string Description;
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

MaybeError FromJson(const json::Value& object, RAWWinOSInfo& out);
MaybeError FromJson(const json::Value& object, RAWWindowsKBs& out);
MaybeError FromJson(const json::Value& object, RAWWindowsRoleAdditionalInfo& out);
MaybeError FromJson(const json::Value& object, RAWWindowsRole& out);

}  // namespace orvak::inventory
