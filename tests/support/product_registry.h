#pragma once

// Windows Installer products in a simulated machine's registry document
// (machine/registry.json): one uninstall entry per product, named by its product code, with
// DisplayName, DisplayVersion, WindowsInstaller = 1 and the UninstallString Windows writes.
// The fake installers and uninstallers and the tests share these.

#include <string>
#include <string_view>

#include "base/json.h"

namespace orvak::testing {

inline constexpr char kUninstallKeyPrefix[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The product code the fakes give a product: a braced GUID made from its name.
std::string FakeProductCode(std::string_view name);

// The products of `registry` as [{"Name", "Version", "IdentifyingNumber"}], in the
// document's order.
json::Value RegistryProducts(const json::Value& registry);

// Adds the product's uninstall entry (replacing one of the same code); `code` defaults to
// FakeProductCode(name).
void AddRegistryProduct(json::Value& registry, std::string_view name, std::string_view version,
                        std::string code = "");

// Removes the entry of `code` (letter case aside); false when there is none.
bool RemoveRegistryProduct(json::Value& registry, std::string_view code);

}  // namespace orvak::testing
