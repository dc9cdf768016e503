/*
 * Reads the registry's native and 32-bit uninstall keys into entries, then narrows them to Windows
 * Installer products whose key is a braced product code and whose display name matches a LIKE
 * pattern. FindInstalledProducts calls ReadUninstallEntries with missing keys treated as empty.
 */
#include "platform/installed_products.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"
#include "platform/registry.h"
#include "platform/wmi.h"

namespace orvak::platform {

Result<std::vector<UninstallEntry>> ReadUninstallEntries(bool missing_key_is_empty) {
  static constexpr std::pair<const char*, const char*> kBases[] = {
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "X64"},
      {"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "X32"},
  };
  std::vector<UninstallEntry> list;
  for (const auto& [path, architecture] : kBases) {
    // Both paths are opened in the same 64-bit view, so the 32-bit entries are reached through the
    // Wow6432Node path itself.
    auto base = RegistryKey::OpenLocalMachine(path, RegistryView::k64Bit);
    if (!base && missing_key_is_empty) continue;
    if (!base) return std::unexpected(base.error());
    auto names = base->SubKeyNames();
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      auto key = base->OpenSubKey(name);
      if (!key) return std::unexpected(key.error());
      auto display_name = key->GetString("DisplayName");
      // Subkeys without a DisplayName are skipped; an optional value that cannot be read becomes
      // empty or 0 rather than failing the read.
      if (!display_name) continue;
      UninstallEntry entry;
      entry.key_name = name;
      entry.architecture = architecture;
      entry.display_name = *display_name;
      entry.display_version = key->GetString("DisplayVersion").value_or("");
      entry.publisher = key->GetString("Publisher").value_or("");
      entry.install_date = key->GetString("InstallDate").value_or("");
      entry.estimated_size = key->GetInteger("EstimatedSize").value_or(0);
      entry.windows_installer = key->GetInteger("WindowsInstaller").value_or(0) == 1;
      list.push_back(std::move(entry));
    }
  }
  return list;
}

bool IsProductCode(std::string_view text) {
  // Example: "{12345678-ABCD-1234-abcd-123456789ABC}" has 38 characters, with dashes at indexes 9,
  // 14, 19 and 24 and hex digits of either case elsewhere.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Result<std::vector<InstalledProduct>> FindInstalledProducts(std::string_view name_like) {
  auto entries = ReadUninstallEntries(/*missing_key_is_empty=*/true);
  if (!entries) return std::unexpected(entries.error());
  const WqlCondition condition{.property = "Name", .like = true, .value = std::string(name_like)};
  std::vector<InstalledProduct> found;
  for (const auto& e : *entries) {
    if (!e.windows_installer || !IsProductCode(e.key_name) || !WqlMatches(condition, e.display_name)) continue;
    // Codes are compared without regard to case, so a product listed in both views yields one
    // result. The entry met first wins, which is the native key's.
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const InstalledProduct& p) { return EqualFoldAscii(p.product_code, e.key_name); });
    if (!seen) found.push_back({e.display_name, e.display_version, e.key_name});
  }
  return found;
}

}  // namespace orvak::platform
