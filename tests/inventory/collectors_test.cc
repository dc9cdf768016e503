/*
 * Checks the inventory collectors against machine records that each case writes. The OS version,
 * single WMI values, hotfixes and roles run through real PowerShell. A fake PowerShell supplies
 * late or odd output that the real cmdlets never print. Installed software comes from the two
 * Uninstall registry views, and local addresses come from the interface list, both through the
 * base fixture, which has no PowerShell. Each MachineFile call replaces the earlier content, so
 * one case can check several inputs in turn. Failures are compared by their error text, whole or
 * by its start and end.
 */
#include <gtest/gtest.h>

#include "inventory/collect.h"
#include "inventory/powershell_records.h"
#include "tests/inventory/inventory_fixture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/real_powershell.h"

namespace orvak::inventory {
namespace {

using namespace std::chrono_literals;

// The inventory's commands run in real PowerShell over the machine's records.
class CollectorsOnRealPowerShell : public InventoryTest {
 protected:
  // Built after the base class's machine_, so the shell reads the records that the cases write
  // into it.
  testing::RealPowerShell shell_{machine_};
};

TEST_F(CollectorsOnRealPowerShell, WindowsVersionParsesOutputAndRejectsOverflowsAndFailures) {
  // Holds one OS instance. BuildNumber is present, but no field of the result is checked against
  // it.
  MachineFile("wmi.json", R"({"Win32_OperatingSystem": [{"Version": "10.0.17763",
      "Caption": "Microsoft Windows Server 2019 Standard", "ProductType": 3, "OperatingSystemSKU": 7,
      "BuildNumber": "17763"}]})");
  // The argument is the time limit of the PowerShell run. WmiInfoTimesOut shows that a limit
  // shorter than the reply turns into an error.
  auto os = GetWindowsVersion(60s);
  // ASSERT stops the case here on failure, so the dereferences below run only on a value. The
  // streamed text shows the collector's error.
  ASSERT_TRUE(os.has_value()) << os.error().text();
  EXPECT_EQ(os->caption, "Microsoft Windows Server 2019 Standard");
  EXPECT_EQ(os->version, "10.0.17763");
  EXPECT_EQ(os->product_type, 3);
  EXPECT_EQ(os->sku, 7);

  // Each case is a wmi.json content and the start of the error it must produce. Only the start is
  // compared because the texts carry more after it.
  struct Case {
    std::string wmi, expected_prefix;
  };
  for (const Case& c : {
           // A ProductType of 128 is refused while parsing, so the whole call fails rather than
           // returning a partial version.
           Case{R"({"Win32_OperatingSystem": [{"Caption": "W", "Version": "1", "ProductType": 128,
                                               "OperatingSystemSKU": 7}]})",
                "error execution PWSH Windows OS discovery: json: cannot unmarshal number 128"},
           Case{R"({"Win32_OperatingSystem": [{"Caption": "W", "Version": "1", "ProductType": 1,
                                               "OperatingSystemSKU": 161}]})",
                "error execution PWSH Windows OS discovery: json: cannot unmarshal number 161"},
           // The class is missing: the command fails and its output is dropped.
           Case{R"({"Win32_BIOS": []})", "error execution PWSH Windows OS discovery: unexpected end of JSON input"},
           Case{R"({"Win32_OperatingSystem": [{"Caption": "W"}, {"Caption": "V"}]})",
                "error execution PWSH Windows OS discovery: json: cannot unmarshal array"},
       }) {
    // Rewriting the file replaces the previous case's records, so each iteration sees only its own
    // class data.
    MachineFile("wmi.json", c.wmi);
    auto failed = GetWindowsVersion(60s);
    ASSERT_FALSE(failed.has_value()) << c.wmi;
    EXPECT_TRUE(failed.error().text().starts_with(c.expected_prefix)) << failed.error().text();
  }
}

TEST_F(CollectorsOnRealPowerShell, WmiInfoKeepsTheLineEndAndPassesRunnerErrors) {
  // The domain comes back as PowerShell printed it, with the trailing \r\n kept. value_or("?")
  // turns a failure into a visible mismatch.
  MachineFile("wmi.json", R"({"Win32_ComputerSystem": [{"Domain": "corp.example.test"}]})");
  EXPECT_EQ(GetWmiInfo(kDomainCommand, 60s).value_or("?"), "corp.example.test\r\n");

  // wmi.json now holds no Win32_BIOS class, so the serial query fails inside PowerShell and its
  // error output becomes the error text.
  auto failed = GetWmiInfo(kSerialCommand, 60s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("Get-WmiObject : Invalid class \"Win32_BIOS\"\r\n"))
      << failed.error().text();
  // The text ends with \r\n, ": " and the command itself, so a failure names the command that
  // produced it.
  EXPECT_TRUE(failed.error().text().ends_with(std::string("\r\n: ") + kSerialCommand)) << failed.error().text();
}

TEST_F(CollectorsOnRealPowerShell, HotfixesFromListOrSingleObjectWithoutUndatedEntries) {
  // KB2 has a null InstalledOn and is dropped. The other entries keep file order, and a Security
  // Update is kept like a plain Update.
  MachineFile("hotfixes.json", R"([
    {"Description": "Update", "HotFixID": "KB1", "InstalledOn": "2022-08-10T00:00:00Z"},
    {"Description": "Update", "HotFixID": "KB2", "InstalledOn": null},
    {"Description": "Security Update", "HotFixID": "KB6", "InstalledOn": "2021-03-02T13:04:05Z"}])");
  auto kbs = collectKBsPWSH(60s);
  ASSERT_TRUE(kbs.has_value()) << kbs.error().text();
  // Each kept entry becomes {id, install date as printed, "Completed"}.
  EXPECT_EQ(*kbs, (std::vector<WindowsKB>{{"KB1", "2022-08-10T00:00:00Z", "Completed"},
                                          {"KB6", "2021-03-02T13:04:05Z", "Completed"}}));

  // This is a one-entry list, which PowerShell prints as a lone object. The hotfix collector
  // accepts that form as well as a list.
  MachineFile("hotfixes.json", R"([{"Description": "Update", "HotFixID": "KB7", "InstalledOn": "2024-01-02T03:04:05Z"}])");
  kbs = collectKBsPWSH(60s);
  ASSERT_TRUE(kbs.has_value()) << kbs.error().text();
  EXPECT_EQ(*kbs, (std::vector<WindowsKB>{{"KB7", "2024-01-02T03:04:05Z", "Completed"}}));
}

TEST_F(CollectorsOnRealPowerShell, HotfixFailuresCarryTheirOwnTexts) {
  // An empty list prints nothing, so both the array attempt and the one-object attempt fail on
  // empty input. The error joins both texts, array first.
  MachineFile("hotfixes.json", "[]");
  auto none = collectKBsPWSH(60s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "error marshaling PWSH Hotfix discovery even without array: ARRAY ERROR: unexpected end of JSON input "
            "element error: unexpected end of JSON input");

  // FailCommand makes the real shell fail Get-HotFix with this message. The collector passes the
  // runner's error on behind its own prefix.
  shell_.FailCommand("Get-HotFix", "RPC server unavailable");
  auto failed = collectKBsPWSH(60s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("error execution PWSH Hotfix discovery: get-hotfix : RPC server "
                                                "unavailable\r\n"))
      << failed.error().text();
  // The text ends the same way as a WMI failure: \r\n, ": " and the command.
  EXPECT_TRUE(failed.error().text().ends_with(std::string("\r\n: ") + kHotfixCommand)) << failed.error().text();
}

TEST_F(CollectorsOnRealPowerShell, RolesFromAListOnlyAndNoneWhereTheCommandFails) {
  // A workstation: the command does not exist.
  auto workstation = CollectWindowsRoles(60s);
  // A missing command yields success with an empty list, not an error.
  ASSERT_TRUE(workstation.has_value());
  EXPECT_TRUE(workstation->empty());

  // Only entries whose InstallState is Installed are kept, so Fax is dropped. The id is
  // AdditionalInfo.NumericId (481 here) and becomes 0 when AdditionalInfo is null. A null
  // Description becomes an empty string.
  MachineFile("features.json", R"j([
    {"Name": "FileAndStorage-Services", "DisplayName": "File and Storage Services", "Description": "Storage",
     "Installed": true, "InstallState": "Installed", "AdditionalInfo": {"MajorVersion": 6, "NumericId": 481}},
    {"Name": "Fax", "DisplayName": "Fax Server", "Description": "Fax", "InstallState": "Available",
     "AdditionalInfo": {"NumericId": 9}},
    {"Name": "Web-Server", "DisplayName": "Web Server (IIS)", "Description": null, "InstallState": "Installed",
     "AdditionalInfo": null}])j");
  auto roles = CollectWindowsRoles(60s);
  ASSERT_TRUE(roles.has_value()) << roles.error().text();
  // The expected field order is {numeric id, name, display name, description}, in file order.
  EXPECT_EQ(*roles, (std::vector<WindowsRole>{{481, "FileAndStorage-Services", "File and Storage Services", "Storage"},
                                              {0, "Web-Server", "Web Server (IIS)", ""}}));

  // One installed feature comes as a lone object, which is not a list.
  MachineFile("features.json", R"([{"Name": "Web-Server", "InstallState": "Installed",
                                    "AdditionalInfo": {"NumericId": 2}}])");
  // Roles do not fall back to reading one object the way hotfixes do, so a single installed
  // feature fails the whole collection.
  auto single = CollectWindowsRoles(60s);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().text(), "json: cannot unmarshal object into an array");

  // 9223372036854775808 is one more than the largest signed 64-bit value. That one entry fails the
  // whole call, so the valid Small entry is not returned either.
  MachineFile("features.json", R"([{"Name": "Big", "InstallState": "Installed",
                                    "AdditionalInfo": {"NumericId": 9223372036854775808}},
                                   {"Name": "Small", "InstallState": "Installed", "AdditionalInfo": {"NumericId": 1}}])");
  EXPECT_FALSE(CollectWindowsRoles(60s).has_value());
}

// Output that the commands never print over any machine, for the parsers' tolerance, and a
// late answer, which the machine's cmdlets cannot give: from the fake PowerShell.
class CollectorsOnFakePowerShell : public InventoryTest {
 protected:
  // Replies to the command with this output only and no delay.
  void Answer(const std::string& command, std::string out) {
    shell_.Answer(command, testing::PowerShellReply{.out = std::move(out)});
  }
  testing::FakePowerShell shell_{machine_};
};

TEST_F(CollectorsOnFakePowerShell, WmiInfoTimesOut) {
  // The reply arrives after 2000 ms against a 100 ms limit, so the call returns first and leaves
  // its worker running. TearDown waits for such workers.
  shell_.Answer(kModelCommand, testing::PowerShellReply{.out = "late\r\n", .delay_ms = 2000});
  auto slow = GetWmiInfo(kModelCommand, 100ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text(), std::string("Shell command command '") + kModelCommand + "' timed out");
}

TEST_F(CollectorsOnFakePowerShell, HotfixDatesThatAreTextNullOrMissingAreUndated) {
  // The command prints a date or null, never these.
  Answer(kHotfixCommand,
         R"([{"Description":"Update","HotFixID":"KB1","InstalledOn":"2022-08-10T00:00:00Z"},)"
         R"({"Description":"Update","HotFixID":"KB3","InstalledOn":"null"},)"
         R"({"Description":"Update","HotFixID":"KB4","InstalledOn":""},)"
         R"({"Description":"Update","HotFixID":"KB5"}])"
         "\r\n");
  // Called without a limit, so the collector's default limit applies.
  auto kbs = collectKBsPWSH();
  ASSERT_TRUE(kbs.has_value()) << kbs.error().text();
  EXPECT_EQ(*kbs, (std::vector<WindowsKB>{{"KB1", "2022-08-10T00:00:00Z", "Completed"}}));

  // Neither a list nor an object of hotfixes.
  Answer(kHotfixCommand, "\"text\"\r\n");
  auto wrong = collectKBsPWSH();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "error marshaling PWSH Hotfix discovery even without array: ARRAY ERROR: json: cannot unmarshal string "
            "into an array element error: json: cannot unmarshal string into an object");
}

constexpr char kUninstall64[] = "SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall";
constexpr char kUninstall32[] = "SOFTWARE\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall";

TEST_F(InventoryTest, SoftwareFromBothViewsInKeyOrderWithTheValueRules) {
  // Copied into std::string so the + concatenations below join string values instead of char
  // arrays.
  std::string u64 = kUninstall64, u32 = kUninstall32;
  // NoVersion lacks DisplayVersion, DwordVersion holds it as a number, and NoName lacks
  // DisplayName, so all three are left out. An entry needs both values as strings.
  MachineFile("registry.json", "{"
      "\"" + u64 + "\\\\{B-GUID}\": {\"DisplayName\": \"Zeta Tool\", \"DisplayVersion\": \"2.1\","
      "  \"Publisher\": \"Zeta Inc\", \"InstallDate\": \"20230115\", \"EstimatedSize\": 2048},"
      "\"" + u64 + "\\\\a-key\": {\"DisplayName\": \"Alpha App\", \"DisplayVersion\": \"1.0\", \"Publisher\": \"\","
      "  \"EstimatedSize\": 10},"
      "\"" + u64 + "\\\\NoVersion\": {\"DisplayName\": \"No Version\", \"Publisher\": \"X\"},"
      "\"" + u64 + "\\\\DwordVersion\": {\"DisplayName\": \"Dword Version\", \"DisplayVersion\": 3},"
      "\"" + u64 + "\\\\NoName\": {\"DisplayVersion\": \"1\"},"
      "\"" + u64 + "\\\\OddValues\": {\"DisplayName\": \"Odd\", \"DisplayVersion\": \"5\", \"InstallDate\": \"20231301\","
      "  \"EstimatedSize\": \"big\", \"Publisher\": 7},"
      "\"" + u64 + "\\\\Quad\": {\"DisplayName\": \"Aardvark Quad\", \"DisplayVersion\": \"6\", \"InstallDate\": 20230115,"
      "  \"EstimatedSize\": {\"type\": \"REG_QWORD\", \"data\": 8589934592}},"
      "\"" + u32 + "\\\\Old32\": {\"DisplayName\": \"Legacy 32\", \"DisplayVersion\": \"0.9\","
      "  \"InstallDate\": \"19700101\"},"
      "\"" + u32 + "\\\\Older32\": {\"DisplayName\": \"Legacy Older\", \"DisplayVersion\": \"0.1\","
      "  \"InstallDate\": \"19691231\"}"
      "}");
  // Unusable values become empty. An empty or numeric Publisher gives none. InstallDate needs a
  // YYYYMMDD string of a real date, so 20231301 and the number 20230115 give none. EstimatedSize
  // must be a number, else 0; the REG_QWORD object keeps 8589934592, which does not fit in 32
  // bits.
  auto list = CollectInstalledSoftwares();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // Key order, not name order.
  std::vector<Software> expected = {
      {"Alpha App", "X64", "1.0", std::nullopt, std::nullopt, 10},
      {"Odd", "X64", "5", std::nullopt, std::nullopt, 0},
      {"Aardvark Quad", "X64", "6", std::nullopt, std::nullopt, 8589934592u},
      {"Zeta Tool", "X64", "2.1", "Zeta Inc", "2023-01-15T00:00:00Z", 2048},
      {"Legacy 32", "X32", "0.9", std::nullopt, std::nullopt, 0},
      {"Legacy Older", "X32", "0.1", std::nullopt, std::nullopt, 0},
  };
  // Keys are compared without case: a-key precedes OddValues and Quad, and {B-GUID} is last
  // because { follows the letters. The 64-bit view comes first. Both 32-bit dates, 19700101 and
  // 19691231, give no install date.
  EXPECT_EQ(*list, expected);
}

TEST_F(InventoryTest, SoftwareFailsWholeWhenABaseKeyIsMissing) {
  // The 32-bit base key is absent, and a missing base key fails the whole call with the system's
  // not-found text. The App entry is not returned.
  MachineFile("registry.json",
              std::string("{\"") + kUninstall64 + "\\\\App\": {\"DisplayName\": \"A\", \"DisplayVersion\": \"1\"}}");
  auto list = CollectInstalledSoftwares();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(), "The system cannot find the file specified.");

  // With both base keys present and empty, the result is an empty list, not an error.
  MachineFile("registry.json", std::string("{\"") + kUninstall64 + "\": {}, \"" + kUninstall32 + "\": {}}");
  list = CollectInstalledSoftwares();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_TRUE(list->empty());
}

TEST_F(InventoryTest, OneAddressEntryPerAddressWithItsInterface) {
  MachineFile("interfaces.json", R"([
    {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5D:0A:0B:0C",
     "flags": ["up", "broadcast", "multicast", "running"],
     "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64"]},
    {"name": "Broken", "mtu": 1500, "flags": ["up"], "addresses_error": "access denied",
     "addresses": ["10.1.1.1/8"]},
    {"name": "Tunnel", "mtu": 1280, "flags": [], "addresses": ["10.8.0.2/30", "bad/24", "10.8.0.3", "fe80::1%4/64"]},
    {"name": "Everything", "mtu": 9000, "mac": "02:00:00:00:00:01",
     "flags": ["running", "multicast", "pointtopoint", "loopback", "broadcast", "up"], "addresses": ["::1/128"]}
  ])");
  auto ips = GetLocalAddresses();
  ASSERT_TRUE(ips.has_value()) << ips.error().text();
  // Flags come back in one fixed order (up, broadcast, loopback, pointtopoint, multicast, running)
  // whatever the input order, as Everything shows. An interface without flags gets the single
  // entry "0".
  const std::vector<std::string> eth_flags = {"up", "broadcast", "multicast", "running"};
  std::vector<IP> expected = {
      {"192.168.1.20", "255.255.255.0", "Ethernet0", 1500, "00:15:5d:0a:0b:0c", eth_flags},
      {"fe80::1c2d:3e4f", "ffff:ffff:ffff:ffff::", "Ethernet0", 1500, "00:15:5d:0a:0b:0c", eth_flags},
      {"10.8.0.2", "255.255.255.252", "Tunnel", 1280, "", {"0"}},
      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "Everything", 9000, "02:00:00:00:00:01",
       {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"}},
  };
  EXPECT_EQ(*ips, expected);

  // An object instead of a list fails the call with a text beginning "interfaces: ".
  MachineFile("interfaces.json", "{\"not\": \"a list\"}");
  auto broken = GetLocalAddresses();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("interfaces: ")) << broken.error().text();
}

}  // namespace
}  // namespace orvak::inventory
