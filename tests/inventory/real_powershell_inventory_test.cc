// The inventory's commands in real PowerShell against the machine's Windows classes: what
// ConvertTo-Json really prints for one object and for several is what the collectors read.

#include <gtest/gtest.h>

#include <chrono>

#include "inventory/collect.h"
#include "tests/support/real_powershell.h"

namespace orvak::inventory {
namespace {

using namespace std::chrono_literals;

class RealPowerShellInventory : public ::testing::Test {
 protected:
  testing::SimMachine machine_;
  testing::RealPowerShell shell_{machine_};
};

// wmi.json on the simulated machine holds each Windows class as an array of instances, and the
// PowerShell commands read them from there.
TEST_F(RealPowerShellInventory, OperatingSystemAndMachineFacts) {
  machine_.WriteMachineFile("wmi.json", R"({
    "Win32_OperatingSystem": [{"Version": "10.0.20348", "Caption": "Microsoft Windows Server 2022 Standard",
                               "ProductType": 3, "OperatingSystemSKU": 7, "BuildNumber": "20348"}],
    "Win32_ComputerSystem": [{"Domain": "corp.example", "Manufacturer": "Intel(R) Corporation", "Model": "NUC"}]})");
  auto os = GetWindowsVersion(60s);
  ASSERT_TRUE(os.has_value()) << os.error().text();
  EXPECT_EQ(os->caption, "Microsoft Windows Server 2022 Standard");
  EXPECT_EQ(os->version, "10.0.20348");
  EXPECT_EQ(os->product_type, 3);
  EXPECT_EQ(os->sku, 7);
  // The manufacturer comes back as PowerShell printed it, so the trailing CRLF is kept instead of
  // trimmed.
  EXPECT_EQ(GetWmiInfo(kManufacturerCommand, 60s).value(), "Intel(R) Corporation\r\n");
}

TEST_F(RealPowerShellInventory, NamesOutsideAsciiUnderAnOemConsole) {
  // A Western European Windows: its PowerShell pipes text in code page 850 unless told otherwise.
  testing::SetConsoleCodePage(machine_, 850);
  // The expected values are UTF-8 literals, so this passes only if É, ® and ™ reach the collectors
  // unchanged although the console uses code page 850.
  machine_.WriteMachineFile("wmi.json", R"({
    "Win32_OperatingSystem": [{"Version": "10.0.22631", "Caption": "Microsoft Windows 11 Professionnel \u00c9ducation",
                               "ProductType": 1, "OperatingSystemSKU": 121, "BuildNumber": "22631"}],
    "Win32_ComputerSystem": [{"Domain": "corp.example", "Manufacturer": "Intel\u00ae Corporation", "Model": "NUC\u2122"}]})");
  auto os = GetWindowsVersion(60s);
  ASSERT_TRUE(os.has_value()) << os.error().text();
  EXPECT_EQ(os->caption, "Microsoft Windows 11 Professionnel \u00c9ducation");
  EXPECT_EQ(GetWmiInfo(kManufacturerCommand, 60s).value(), "Intel\u00ae Corporation\r\n");
}

TEST_F(RealPowerShellInventory, HotfixesAsOneObjectOrAList) {
  machine_.WriteMachineFile("hotfixes.json",
                            R"([{"Description": "Update", "HotFixID": "KB7", "InstalledOn": "2024-01-02T03:04:05Z"}])");
  // With a single hotfix, the collector yields one WindowsKB with the status "Completed" added.
  auto one = collectKBsPWSH(60s);
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(*one, (std::vector<WindowsKB>{{"KB7", "2024-01-02T03:04:05Z", "Completed"}}));

  // The second hotfix has a null InstalledOn, and the expected list below has no KB8: a hotfix
  // without an install date is dropped.
  machine_.WriteMachineFile("hotfixes.json", R"([
    {"Description": "Update", "HotFixID": "KB7", "InstalledOn": "2024-01-02T03:04:05Z"},
    {"Description": "Security Update", "HotFixID": "KB8", "InstalledOn": null}])");
  auto two = collectKBsPWSH(60s);
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_EQ(*two, (std::vector<WindowsKB>{{"KB7", "2024-01-02T03:04:05Z", "Completed"}}));
}

TEST_F(RealPowerShellInventory, RolesOnAServerAndNoneOnAWorkstation) {
  // Before features.json exists, the result is an empty list and not an error, as on a
  // workstation.
  EXPECT_EQ(CollectWindowsRoles(60s).value(), std::vector<WindowsRole>{});
  machine_.WriteMachineFile("features.json", R"js([
    {"Name": "Web-Server", "DisplayName": "Web Server (IIS)", "Description": "IIS", "InstallState": "Installed",
     "AdditionalInfo": {"NumericId": 2}},
    {"Name": "Fax", "DisplayName": "Fax Server", "Description": "Fax", "InstallState": "Available",
     "AdditionalInfo": {"NumericId": 9}},
    {"Name": "DNS", "DisplayName": "DNS Server", "Description": "DNS", "InstallState": "Installed",
     "AdditionalInfo": {"NumericId": 13}}])js");
  // Only features whose InstallState is "Installed" are kept, so Fax is left out. NumericId
  // becomes the role's Id, and the input order is kept.
  auto roles = CollectWindowsRoles(60s);
  ASSERT_TRUE(roles.has_value()) << roles.error().text();
  EXPECT_EQ(*roles, (std::vector<WindowsRole>{{2, "Web-Server", "Web Server (IIS)", "IIS"},
                                              {13, "DNS", "DNS Server", "DNS"}}));
}

}  // namespace
}  // namespace orvak::inventory
