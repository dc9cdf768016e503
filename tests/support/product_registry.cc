/*
 * Keeps Windows Installer products as uninstall entries in a registry JSON object keyed by full
 * key path. CodeOf reads the product code from a key, and listing and removing go through it, so
 * codes whose letter case differs count as the same product.
 */
#include "tests/support/product_registry.h"

#include <cctype>

#include "base/digest.h"
#include "base/text.h"

namespace orvak::testing {
namespace {

// The product code of an uninstall key path, empty for other keys.
std::string CodeOf(std::string_view key) {
  constexpr std::string_view prefix = kUninstallKeyPrefix;
  // The key must be strictly longer than the prefix, and the prefix's letter case is ignored. A
  // rest that holds another backslash is a subkey: prefix + "{A}\\Sub" yields "".
  if (key.size() <= prefix.size() || !EqualFoldAscii(key.substr(0, prefix.size()), prefix)) return "";
  std::string_view rest = key.substr(prefix.size());
  return rest.find('\\') == std::string_view::npos ? std::string(rest) : "";
}

}  // namespace

std::string FakeProductCode(std::string_view name) {
  // Takes the first 32 hex digits of the name's SHA-256, uppercases them, cuts them 8-4-4-4-12 and
  // adds braces. The same name therefore always gets the same 38-character code.
  std::string hex = Sha256Hex(std::string(name)).substr(0, 32);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12) + "}";
}

json::Value RegistryProducts(const json::Value& registry) {
  json::Value products = json::Value::array();
  if (!registry.is_object()) return products;
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    std::string code = CodeOf(it.key());
    const json::Value& values = it.value();
    // Entries without WindowsInstaller = 1 are skipped, even under the uninstall prefix.
    if (code.empty() || !values.is_object() || values.value("WindowsInstaller", 0) != 1) continue;
    products.push_back({{"Name", values.value("DisplayName", "")},
                        {"Version", values.value("DisplayVersion", "")},
                        {"IdentifyingNumber", code}});
  }
  return products;
}

void AddRegistryProduct(json::Value& registry, std::string_view name, std::string_view version, std::string code) {
  if (code.empty()) code = FakeProductCode(name);
  if (!registry.is_object()) registry = json::Value::object();
  // Removing first means an entry whose code differs only in letter case is replaced rather than
  // kept alongside the new one.
  RemoveRegistryProduct(registry, code);
  registry[kUninstallKeyPrefix + code] = {{"DisplayName", name},
                                          {"DisplayVersion", version},
                                          {"UninstallString", "MsiExec.exe /X" + code},
                                          {"WindowsInstaller", 1}};
}

bool RemoveRegistryProduct(json::Value& registry, std::string_view code) {
  if (!registry.is_object()) return false;
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (std::string of = CodeOf(it.key()); !of.empty() && EqualFoldAscii(of, code)) {
      // Only the first match is erased, and returning at once means the iterator is never used
      // after the erase.
      registry.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace orvak::testing
