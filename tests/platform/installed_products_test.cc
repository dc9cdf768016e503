/*
 * Checks that product lookup by name pattern reads the simulated machine's uninstall entries from
 * both the native and the Wow6432Node registry views. It counts only entries whose key is a
 * product code and whose WindowsInstaller is 1, and lists a code found in both views once. It also
 * checks the raw inventory read and the product-code syntax check. In the patterns, % matches any
 * run of characters and _ matches one character, without regard to case.
 */
#include "platform/installed_products.h"

#include <gtest/gtest.h>

#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

using testing::SimMachine;

// Collects the names in the order the lookup returned them, taking value() of the result, so each
// use expects a successful lookup.
std::vector<std::string> Names(const Result<std::vector<InstalledProduct>>& found) {
  std::vector<std::string> out;
  for (const auto& p : found.value()) out.push_back(p.name);
  return out;
}

// The answers the product class gave for the same products, now from the uninstall entries.
TEST(InstalledProducts, WindowsInstallerProductsByNamePatternFromBothViews) {
  SimMachine m;
  m.WriteMachineFile("registry.json", R"j({
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{11111111-2222-3333-4444-555555555555}": {
      "DisplayName": "Td-agent v4.0.1", "DisplayVersion": "4.0.1", "WindowsInstaller": 1},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{4AAAAAAA-2222-3333-4444-555555555555}": {
      "DisplayName": "TD_agent", "DisplayVersion": "1", "WindowsInstaller": 1},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5BBBBBBB-2222-3333-4444-555555555555}": {
      "DisplayName": "Other", "WindowsInstaller": 1},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Td-agent portable": {
      "DisplayName": "Td-agent portable", "DisplayVersion": "9"},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Td-agent-not-a-code": {
      "DisplayName": "Td-agent odd", "WindowsInstaller": 1},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6CCCCCCC-2222-3333-4444-555555555555}": {
      "DisplayName": "Td-agent disabled", "WindowsInstaller": 0},
  "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{11111111-2222-3333-4444-555555555555}": {
      "DisplayName": "Td-agent v4.0.1", "DisplayVersion": "4.0.1", "WindowsInstaller": 1},
  "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{22222222-2222-3333-4444-555555555555}": {
      "DisplayName": "Old td-agent", "DisplayVersion": "3.1", "WindowsInstaller": 1}
})j");

  // Each case pairs a pattern with the names it must give, in order: native-view entries first,
  // then the 32-bit view. "Td-agent portable", "Td-agent odd" and "Td-agent disabled" must never
  // appear, because of no installer flag, a key that is no product code, and a flag of 0.
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"Td-agent%", {"Td-agent v4.0.1"}},
      {"%td-agent%", {"Td-agent v4.0.1", "Old td-agent"}},
      {"Td_agent%", {"Td-agent v4.0.1", "TD_agent"}},
      {"Other", {"Other"}},
      {"td-agent", {}},
      {"%", {"Td-agent v4.0.1", "TD_agent", "Other", "Old td-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Names(FindInstalledProducts(c.pattern)), c.names);
  }
  // The single match carries its DisplayVersion as the version and its key name as the product
  // code.
  auto td = FindInstalledProducts("Td-agent%").value();
  ASSERT_EQ(td.size(), 1u);
  EXPECT_EQ(td[0].version, "4.0.1");
  EXPECT_EQ(td[0].product_code, "{11111111-2222-3333-4444-555555555555}");

  // The inventory's view: every entry with a name, the native key's first.
  auto entries = ReadUninstallEntries().value();
  // The inventory keeps all 8 named entries, including the code present in both views and the
  // entries the product lookup skips; the last one is the Wow6432Node "Old td-agent", marked X32.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].architecture, "X64");
  EXPECT_EQ(entries.back().architecture, "X32");
  EXPECT_EQ(entries.back().display_version, "3.1");
}

// With no registry file the lookup succeeds with an empty list rather than failing.
TEST(InstalledProducts, NoRegistryNoProducts) {
  SimMachine m;
  EXPECT_TRUE(FindInstalledProducts("%").value().empty());
}

// A product code is a braced 8-4-4-4-12 group of hex digits in either case; a missing brace, a
// short group, a wrong separator, a non-hex digit, a path or trailing arguments each make it fail.
TEST(InstalledProducts, ProductCodes) {
  for (const char* good : {"{11111111-2222-3333-4444-555555555555}", "{a1b2c3d4-E5F6-0000-aaaa-BBBBBBBBBBBB}"}) {
    EXPECT_TRUE(IsProductCode(good)) << good;
  }
  for (const char* bad : {"", "11111111-2222-3333-4444-555555555555", "{11111111-2222-3333-4444-55555555555}",
                          "{11111111-2222-3333-4444_555555555555}", "{1111111G-2222-3333-4444-555555555555}",
                          "C:\\x\\package.msi", "{11111111-2222-3333-4444-555555555555} /qb"}) {
    EXPECT_FALSE(IsProductCode(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvak::platform
