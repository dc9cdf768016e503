// The machine's Windows cmdlets (tests/support/powershell/OrvakWindows.psm1) under real
// PowerShell, driven by the program's own texts: they change the machine's records as the
// platform's stand-ins and the machine's tools read them, and fail where Windows fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "inventory/collect.h"
#include "modules/nsclient/nsclient.h"
#include "modules/tarnivex_agent/td_agent.h"
#include "modules/vab/vab.h"
#include "platform/installed_products.h"
#include "platform/services.h"
#include "platform/wmi.h"
#include "shell/execute_shell.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/real_powershell.h"

namespace orvak::modules {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SimMachine;

std::string Service(const char* name, const char* property) {
  auto rows = platform::QueryWmi("Win32_Service", {property}, platform::WqlCondition{.property = "Name", .value = name});
  return rows && rows->size() == 1 ? rows->at(0).Get(property) : "<none>";
}

class WindowsCmdlets : public ::testing::Test {
 protected:
  WindowsCmdlets() { testing::InstallMachineTools(m_); }
  SimMachine m_;
  testing::RealPowerShell shell_{m_};
};

TEST_F(WindowsCmdlets, ServicesStartAndFailAsOnWindows) {
  testing::SetMachineRecords(m_, "services.json", json::Value::parse(R"([
    {"Name": "fluentdwinsvc", "State": "Stopped", "StartMode": "Manual", "ProcessId": 0},
    {"Name": "QEXClientService", "State": "Stopped", "StartMode": "Manual", "ProcessId": 0}])"));
  auto started = shell::ExecuteShell(std::string(tarnivex_agent::kAutoStartCommand) + "; " +
                                         tarnivex_agent::kStartCommand + "; " + vab::kServiceQuery,
                                     60s);
  EXPECT_TRUE(started.rvalue) << started.err->text();
  // Each service object counts as one line, as a service controller's text is its type name.
  EXPECT_EQ(started.stdout_text, "1\r\n");
  EXPECT_EQ(Service("fluentdwinsvc", "State"), "Running");
  EXPECT_EQ(Service("fluentdwinsvc", "StartMode"), "Auto");

  auto missing = shell::ExecuteShell("Restart-Service nothere", 60s);
  EXPECT_FALSE(missing.rvalue);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_THAT(missing.err->text(), StartsWith("Restart-Service : Cannot find any service with service name 'nothere'."));

  shell_.FailCommand(tarnivex_agent::kRestartCommand, "Failed to stop service 'Fluentd Windows Service (fluentdwinsvc)'.");
  auto refused = shell::ExecuteShell(tarnivex_agent::kRestartCommand, 60s);
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_THAT(refused.err->text(), StartsWith("Restart-Service : Failed to stop service 'Fluentd Windows Service"));
}

TEST_F(WindowsCmdlets, ProcessesAreStoppedByNameAndKilledByServiceId) {
  testing::SetMachineRecords(m_, "services.json", json::Value::parse(R"([
    {"Name": "fluentdwinsvc", "State": "Running", "StartMode": "Auto", "ProcessId": 812}])"));
  testing::SetMachineRecords(m_, "processes.json", json::Value::parse(R"([
    {"Name": "orvakutils-nscp.exe", "ProcessId": 1}, {"Name": "explorer.exe", "ProcessId": 2},
    {"Name": "ruby.exe", "ProcessId": 812}])"));
  auto stopped = shell::ExecuteShell(std::string(nsclient::kStopCommand) + "; " + tarnivex_agent::kKillServiceCommand, 60s);
  EXPECT_TRUE(stopped.rvalue) << stopped.err->text();
  auto processes = testing::MachineRecords(m_, "processes.json");
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0]["Name"], "explorer.exe");
  EXPECT_EQ(testing::ToolCallLines(m_), std::vector<std::string>{"taskkill /F /PID 812"});
}

TEST_F(WindowsCmdlets, InstallersGetTheirArgumentsAsWindowsSplitsThem) {
  // A temporary folder with a space: Start-Process joins its argument items with single
  // spaces, so the log path must carry its own quotes to stay one argument.
  const std::string dir = "C:\\Users\\Jo O'Doe\u2019s\\Temp";
  m_.WriteFile(dir + "\\td-agent.msi", testing::MinimalPeImage(testing::TdAgentPackagePayload("4.0.1")));
  auto installed = shell::ExecuteShell(tarnivex_agent::InstallerCommand(dir + "\\td-agent.msi", dir), 60s);
  EXPECT_TRUE(installed.rvalue) << installed.err->text();
  auto calls = testing::ToolCalls(m_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{m_.Path(dir + "\\td-agent.msi").string(), "/quiet", "/L*v",
                                                      dir + "/td-install.log"}));
  EXPECT_TRUE(m_.Exists(dir + "/td-install.log"));

  // The package's launcher registers the service and its options.
  auto registered = shell::ExecuteShell(std::string(tarnivex_agent::kRegisterServiceCommand) + "; " +
                                            tarnivex_agent::kServiceOptionsCommand,
                                        60s);
  EXPECT_TRUE(registered.rvalue) << registered.err->text();
  EXPECT_EQ(Service("fluentdwinsvc", "FluentdOpt"), "-c C:/opt/td-agent/etc/td-agent/td-agent.conf -o C:/opt/td-agent/td-agent.log");

  // msiexec's one argument text, and an image started with the call operator.
  m_.WriteFile(dir + "\\qex setup.exe", testing::MinimalPeImage(testing::MsiPackagePayload("QEX Pack", "3.1")));
  m_.WriteFile(dir + "\\setup.exe", testing::MinimalPeImage(testing::NsClientSetupPayload("0.5.2.35")));
  testing::ClearToolCalls(m_);
  auto ran = shell::ExecuteShell(vab::MsiCommand(dir + "\\qex setup.exe") + "; " + nsclient::InstallerCommand(dir + "\\setup.exe"), 60s);
  EXPECT_TRUE(ran.rvalue) << ran.err->text();
  EXPECT_EQ(testing::ToolCallLines(m_), std::vector<std::string>{"msiexec /i " + dir + "\\qex setup.exe"});
  EXPECT_EQ(platform::FindInstalledProducts("QEX Pack")->size(), 1u);
  EXPECT_TRUE(m_.Exists("C:/orvakutils/nsclient/nscp.exe"));

  // A package msiexec cannot open: Start-Process gave it a window of its own, where its
  // complaint stays, and reports nothing of its exit status.
  m_.WriteFile(dir + "\\broken.msi", "not a package");
  auto broken = shell::ExecuteShell(vab::MsiCommand(dir + "\\broken.msi"), 60s);
  EXPECT_TRUE(broken.rvalue) << broken.err->text();
  EXPECT_EQ(broken.stdout_text, "");
  std::ifstream window(m_.MachineDir() / "new-window.err");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(window), {}), HasSubstr("could not be opened"));

  auto version = shell::ExecuteShell(nsclient::kVersionQuery, 60s);
  EXPECT_TRUE(version.rvalue);
  EXPECT_EQ(version.stdout_text, "0.5.2.35\r\n");
  std::filesystem::remove(m_.Path("C:/orvakutils/nsclient/nscp.exe"));
  EXPECT_FALSE(shell::ExecuteShell(nsclient::kVersionQuery, 60s).rvalue);
}

TEST_F(WindowsCmdlets, InventoryClassesConvertToJsonAsWindowsPrintsThem) {
  m_.WriteMachineFile("wmi.json", R"({
    "Win32_OperatingSystem": [{"Version": "10.0.19045", "Caption": "Microsoft Windows 10 Pro", "ProductType": 1,
                               "OperatingSystemSKU": 48, "BuildNumber": "19045"}],
    "Win32_ComputerSystem": [{"Domain": "corp.example", "Manufacturer": "Intel(R) Corporation", "Model": "NUC"}],
    "Win32_BIOS": [{"SerialNumber": "SN-1"}]})");
  m_.WriteMachineFile("hotfixes.json", R"([{"Description": "Update", "HotFixID": "KB500", "InstalledOn": "2024-01-09T00:00:00Z"}])");
  auto os = shell::ExecuteShell(std::string(inventory::kOsCommand) + "; " + inventory::kHotfixCommand + "; " +
                                    inventory::kDomainCommand + "; " + inventory::kManufacturerCommand,
                                60s);
  EXPECT_TRUE(os.rvalue) << os.err->text();
  EXPECT_EQ(os.stdout_text,
            "{\r\n  \"Version\": \"10.0.19045\",\r\n  \"Caption\": \"Microsoft Windows 10 Pro\",\r\n"
            "  \"ProductType\": 1,\r\n  \"OperatingSystemSKU\": 48\r\n}\r\n"
            "{\r\n  \"Description\": \"Update\",\r\n  \"HotFixID\": \"KB500\",\r\n  \"InstalledOn\": \"2024-01-09T00:00:00Z\"\r\n}\r\n"
            "corp.example\r\nIntel(R) Corporation\r\n");

  // A workstation has no Get-WindowsFeature; a server lists its installed roles.
  auto workstation = shell::ExecuteShell(inventory::kRolesCommand, 60s);
  ASSERT_TRUE(workstation.err.has_value());
  EXPECT_THAT(workstation.err->text(), HasSubstr("Get-WindowsFeature"));
}

}  // namespace
}  // namespace orvak::modules
