#pragma once

// Installed software as the registry's uninstall entries list it, in both views
// (HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall and its Wow6432Node twin).
//
// Products of Windows Installer are asked about here rather than through WMI's product
// class: every query of that class makes Windows Installer check, and sometimes repair,
// every installed package. Their entries carry WindowsInstaller = 1 and are named by the
// product code.
//
// POSIX stand-in: the uninstall keys of machine/registry.json (see registry.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

struct UninstallEntry {
  std::string key_name;      // a product code for Windows Installer products
  std::string architecture;  // "X64" (the native key) or "X32" (Wow6432Node)
  std::string display_name;
  std::string display_version;  // values that cannot be read stay empty or 0
  std::string publisher;
  std::string install_date;  // as stored, normally YYYYMMDD
  uint64_t estimated_size = 0;
  bool windows_installer = false;
};

// Every entry with a display name, the native key's first. An uninstall key that cannot be
// opened is an error, unless `missing_key_is_empty` (a machine without 32-bit programs, or a
// simulated one without them, has no products there).
Result<std::vector<UninstallEntry>> ReadUninstallEntries(bool missing_key_is_empty = false);

struct InstalledProduct {
  std::string name;
  std::string version;
  std::string product_code;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
};

// The Windows Installer products whose name matches `name_like`, a LIKE pattern (% any run,
// _ one character, letter case aside), each product once even when both views list it.
Result<std::vector<InstalledProduct>> FindInstalledProducts(std::string_view name_like);

// Whether `text` is a product code in its registry form (braced GUID).
bool IsProductCode(std::string_view text);

}  // namespace orvak::platform
