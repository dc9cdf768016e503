/*
 * Tests CollectStartupInfo on a SimMachine whose inventory commands run in real PowerShell over
 * JSON files that stand for the machine's classes, uptime, hotfixes, features, registry and
 * network interfaces. Each test writes those files, collects, and checks the encoded report, the
 * shell commands that ran and any warnings printed to standard output. A failed optional piece is
 * expected to be warned about and left empty. A missing uptime or a failing operating system query
 * must end the collection with an error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/json.h"
#include "core/settings.h"
#include "inventory/collect.h"
#include "shell/execute_shell.h"
#include "tests/support/real_powershell.h"

namespace orvak::inventory {
namespace {

using std::chrono::system_clock;

// One agent state is used by every test; none of its fields are checked here.
const core::AgentState kState{"machine-1", true, "host", "production"};

// Unix seconds of an RFC 3339 text without fractions; -1 when it is not one.
int64_t ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, se, n = 0;
  // n records how many characters were consumed. Requiring 19 rejects dates whose fields have
  // fewer digits.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &n) != 6 || n != 19) return -1;
  using namespace std::chrono;
  auto day = sys_days{year{y} / mo / d};
  int64_t secs = day.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se;
  std::string zone = text.substr(19);
  if (zone == "Z") return secs;
  int oh, om, m = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || m != 5) {
    return -1;
  }
  int64_t offset = oh * 3600 + om * 60;
  return zone[0] == '+' ? secs - offset : secs + offset;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

// A machine whose inventory commands run in real PowerShell over its Windows classes.
class CollectStartupInfoTest : public ::testing::Test {
 protected:
  // Abandoned shell workers must be done before the machine folder goes away.
  void TearDown() override {
    // Polls for up to 1200 × 50 ms, one minute, before requiring every worker to be done.
    for (int i = 0; i < 1200 && shell::RunningShellWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell::RunningShellWorkers(), 0u);
  }

  void MachineFile(const std::string& name, const std::string& content) { machine_.WriteMachineFile(name, content); }
  // The machine's WMI classes, its operating system's record given apart.
  void Classes(const std::string& os, bool bios = true) {
    // The given operating system record becomes the only Win32_OperatingSystem entry. With bios
    // false the object is closed without Win32_BIOS, so the serial number query meets a missing
    // class.
    MachineFile("wmi.json", R"({"Win32_OperatingSystem": [)" + os + R"(],
      "Win32_ComputerSystem": [{"Domain": "corp.example.test", "Manufacturer": "VMware, Inc.",
                                "Model": "VMware Virtual Platform"}])" +
                                (bios ? R"(, "Win32_BIOS": [{"SerialNumber": "VMware-56 4d"}]})" : "}"));
  }

  // A server with every piece of the inventory.
  void DescribeFullMachine() {
    // 7200999 ms is 7200 whole seconds, the figure the boot moment check below relies on.
    MachineFile("uptime.json", R"({"tick_count_ms": 7200999})");
    Classes(R"({"Version": "10.0.17763", "Caption": "Microsoft Windows Server 2019 Standard", "ProductType": 3,
                "OperatingSystemSKU": 7, "BuildNumber": "17763"})");
    // The hotfix with a null install date is expected to be left out of the report.
    MachineFile("hotfixes.json", R"([
      {"Description": "Update", "HotFixID": "KB5012170", "InstalledOn": "2022-08-10T00:00:00Z"},
      {"Description": "Update", "HotFixID": "KB5005112", "InstalledOn": null},
      {"Description": "Update", "HotFixID": "KB4589208", "InstalledOn": "2021-03-02T00:00:00Z"}])");
    // Only installed features, with ids 481 and 2, are expected to become roles.
    MachineFile("features.json", R"j([
      {"Name": "FileAndStorage-Services", "DisplayName": "File and Storage Services", "Description": "Storage management",
       "InstallState": "Installed", "AdditionalInfo": {"NumericId": 481}},
      {"Name": "Fax", "DisplayName": "Fax Server", "Description": "Fax", "InstallState": "Available",
       "AdditionalInfo": {"NumericId": 9}},
      {"Name": "Web-Server", "DisplayName": "Web Server (IIS)", "Description": "Hosts web sites",
       "InstallState": "Installed", "AdditionalInfo": {"NumericId": 2}}])j");
    // Two 64-bit uninstall keys and one under Wow6432Node become X64 and X32 entries. An empty
    // Publisher becomes null, a missing InstallDate becomes null, a missing size becomes 0, and
    // "20230115" becomes "2023-01-15T00:00:00Z".
    MachineFile("registry.json", R"({
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B-GUID}": {"DisplayName": "Zeta Tool",
          "DisplayVersion": "2.1", "Publisher": "Zeta Inc", "InstallDate": "20230115", "EstimatedSize": 2048},
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\a-key": {"DisplayName": "Alpha App",
          "DisplayVersion": "1.0", "Publisher": "", "EstimatedSize": 10},
      "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old32": {"DisplayName": "Legacy 32",
          "DisplayVersion": "0.9"}
    })");
    MachineFile("interfaces.json", R"([
      {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c",
       "flags": ["up", "broadcast", "multicast", "running"], "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64"]},
      {"name": "Tunnel", "mtu": 1280, "flags": [], "addresses": ["10.8.0.2/30"]}
    ])");
  }

  testing::SimMachine machine_;
  // Members are built in declaration order, so machine_ exists before the shell that runs over it.
  testing::RealPowerShell shell_{machine_};
};

TEST_F(CollectStartupInfoTest, ReportHasEveryKeyInOrder) {
  DescribeFullMachine();
  int64_t before = NowSeconds();
  auto info = CollectStartupInfo(kState);
  int64_t after = NowSeconds();
  ASSERT_TRUE(info.has_value()) << info.error().text();

  // Moments, not durations: boot is now minus the whole seconds of uptime.
  int64_t boot = ParseRfc3339(info->MachineInfo.Uptime);
  // Because the boot moment is derived at collection time, it must fall between the clock readings
  // before and after the call, each less 7200 s.
  EXPECT_GE(boot, before - 7200);
  EXPECT_LE(boot, after - 7200);
  int64_t seen = ParseRfc3339(info->MachineInfo.LastSeen);
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);

  std::string text = json::EncodeRecord(*info);
  const std::string expected =
      R"({"machine_info":{"uptime":"UPTIME","last_seen":"LASTSEEN","serial_number":"VMware-56 4d\r\n",)"
      R"("manufacturer":"VMware, Inc.\r\n","model":"VMware Virtual Platform\r\n",)"
      R"("os":"Microsoft Windows Server 2019 Standard","os_version":"10.0.17763","domain":"corp.example.test\r\n",)"
      R"("softwares":[{"name":"Alpha App","architecture":"X64","version":"1.0","vendor":null,"install_date":null,)"
      R"("estimated_size":10},{"name":"Zeta Tool","architecture":"X64","version":"2.1","vendor":"Zeta Inc",)"
      R"("install_date":"2023-01-15T00:00:00Z","estimated_size":2048},{"name":"Legacy 32","architecture":"X32",)"
      R"("version":"0.9","vendor":null,"install_date":null,"estimated_size":0}],)"
      R"("ips":[{"ip":"192.168.1.20","subnet_mask":"255.255.255.0","name":"Ethernet0","mtu":1500,)"
      R"("mac":"00:15:5d:0a:0b:0c","interface_flags":["up","broadcast","multicast","running"]},)"
      R"({"ip":"fe80::1c2d:3e4f","subnet_mask":"ffff:ffff:ffff:ffff::","name":"Ethernet0","mtu":1500,)"
      R"("mac":"00:15:5d:0a:0b:0c","interface_flags":["up","broadcast","multicast","running"]},)"
      R"({"ip":"10.8.0.2","subnet_mask":"255.255.255.252","name":"Tunnel","mtu":1280,"mac":"",)"
      R"("interface_flags":["0"]}],"agent_version":"VERSION"},)"
      R"("windows_info":{"kbs":[{"hotfix_id":"KB5012170","last_event_time":"2022-08-10T00:00:00Z",)"
      R"("status":"Completed"},{"hotfix_id":"KB4589208","last_event_time":"2021-03-02T00:00:00Z",)"
      R"("status":"Completed"}],"roles":[{"win_id":481,"role":"FileAndStorage-Services",)"
      R"("display_name":"File and Storage Services","description":"Storage management"},)"
      R"j({"win_id":2,"role":"Web-Server","display_name":"Web Server (IIS)","description":"Hosts web sites"}],)j"
      R"("os_type":3,"os_sku":7}})";
  std::string want = expected;
  // Values known only at run time replace the first occurrence of each placeholder in the expected
  // text.
  for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"UPTIME", info->MachineInfo.Uptime},
                                           {"LASTSEEN", info->MachineInfo.LastSeen},
                                           {"VERSION", core::GetSettings().version}}) {
    want.replace(want.find(placeholder), placeholder.size(), value);
  }
  EXPECT_EQ(text, want);

  // Every inventory command ran once, each in its own session.
  auto commands = shell_.Commands();
  // Only these seven commands go through the shell, in this order. The uptime, registry and
  // interface data never appear among them.
  EXPECT_EQ(commands, (std::vector<std::string>{kOsCommand, kDomainCommand, kSerialCommand, kManufacturerCommand,
                                                kModelCommand, kHotfixCommand, kRolesCommand}));
}

TEST_F(CollectStartupInfoTest, FailedPiecesAreWarnedAndLeftEmpty) {
  DescribeFullMachine();
  // No BIOS class, no hotfix, one installed role (which ConvertTo-Json prints as an object).
  Classes(R"({"Version": "10.0.17763", "Caption": "Microsoft Windows Server 2019 Standard", "ProductType": 3,
              "OperatingSystemSKU": 7})",
          /*bios=*/false);
  MachineFile("hotfixes.json", "[]");
  MachineFile("features.json", R"j([{"Name": "Web-Server", "DisplayName": "Web Server (IIS)", "Description": "IIS",
                                     "InstallState": "Installed", "AdditionalInfo": {"NumericId": 2}}])j");
  MachineFile("registry.json", "{}");
  MachineFile("interfaces.json", "not json");

  ::testing::internal::CaptureStdout();
  auto info = CollectStartupInfo(kState);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info.has_value()) << info.error().text();

  for (const char* warning : {
           "Warning collecting startup info Get-WmiObject : Invalid class ",
           "Warning collecting startup info error marshaling PWSH Hotfix discovery even without array: ARRAY ERROR: "
           "unexpected end of JSON input element error: unexpected end of JSON input",
           "Warning collecting startup info The system cannot find the file specified.",
           "Warning collecting startup info json: cannot unmarshal object into an array",
           "Warning collecting startup info interfaces: ",
       }) {
    EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n---\n" << log;
  }

  json::Value report = json::ToJson(*info);
  // The missing BIOS empties only the serial number; the domain from the other class is still
  // there.
  EXPECT_EQ(report["machine_info"]["serial_number"], "");
  EXPECT_EQ(report["machine_info"]["domain"], "corp.example.test\r\n");
  EXPECT_EQ(report["machine_info"]["softwares"], json::Value::array());
  EXPECT_EQ(report["machine_info"]["ips"], json::Value::array());
  EXPECT_EQ(report["windows_info"]["kbs"], json::Value::array());
  EXPECT_EQ(report["windows_info"]["roles"], json::Value::array());
  EXPECT_EQ(report["windows_info"]["os_type"], 3);
}

TEST_F(CollectStartupInfoTest, BootMomentAndOperatingSystemAreEssential) {
  DescribeFullMachine();
  // Without an uptime the collection fails before any shell command runs.
  MachineFile("uptime.json", "{}");
  auto no_uptime = CollectStartupInfo(kState);
  ASSERT_FALSE(no_uptime.has_value());
  EXPECT_TRUE(no_uptime.error().text().starts_with("uptime: ")) << no_uptime.error().text();
  EXPECT_TRUE(shell_.Commands().empty());

  MachineFile("uptime.json", R"({"tick_count_ms": 1000})");
  // This operating system record makes the operating system query fail, which ends the collection
  // with that error.
  Classes(R"({"Caption": "W", "Version": "1", "ProductType": 1, "OperatingSystemSKU": 128})");
  auto overflow = CollectStartupInfo(kState);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().text().starts_with("error execution PWSH Windows OS discovery: ")) << overflow.error().text();
  // Nothing else is asked once the operating system is unknown.
  EXPECT_EQ(shell_.Commands(), std::vector<std::string>{kOsCommand});
}

}  // namespace
}  // namespace orvak::inventory
