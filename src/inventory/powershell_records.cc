/*
 * Decodes PowerShell's JSON objects into the RAW records, one FromJson overload per record. Each
 * overload reads its keys in a fixed order and returns the first error it meets, so no later key
 * is read after a failure.
 */
#include "inventory/powershell_records.h"

namespace orvak::inventory {

MaybeError FromJson(const json::Value& o, RAWWinOSInfo& out) {
  // PowerShell's Caption key fills Name. It is the one key in this file whose member has another
  // name.
  if (auto e = json::DecodeField(o, "Caption", out.Name)) return e;
  if (auto e = json::DecodeField(o, "Version", out.Version)) return e;
  if (auto e = json::DecodeField(o, "ProductType", out.ProductType)) return e;
  if (auto e = json::DecodeField(o, "OperatingSystemSKU", out.OperatingSystemSKU)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, RAWWindowsKBs& out) {
  if (auto e = json::DecodeField(o, "HotFixID", out.HotFixID)) return e;
  if (auto e = json::DecodeField(o, "Description", out.Description)) return e;
  if (auto e = json::DecodeField(o, "InstalledOn", out.InstalledOn)) return e;
  return std::nullopt;
}

MaybeError FromJson(const json::Value& o, RAWWindowsRoleAdditionalInfo& out) {
  return json::DecodeField(o, "NumericId", out.NumericId);
}

MaybeError FromJson(const json::Value& o, RAWWindowsRole& out) {
  if (auto e = json::DecodeField(o, "Name", out.Name)) return e;
  if (auto e = json::DecodeField(o, "DisplayName", out.DisplayName)) return e;
  if (auto e = json::DecodeField(o, "Description", out.Description)) return e;
  // AdditionalInfo is a nested object, and only its NumericId is kept.
  if (auto e = json::DecodeField(o, "AdditionalInfo", out.AdditionalInfo)) return e;
  return std::nullopt;
}

}  // namespace orvak::inventory
