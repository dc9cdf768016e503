// The fake PowerShell changes the machine's records for the commands the modules send, so
// that a module's run through the shell is seen by the next run and by the service manager.

#include <gtest/gtest.h>

#include "platform/installed_products.h"
#include "platform/services.h"
#include "platform/wmi.h"
#include "shell/execute_shell.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"

namespace orvak::shell {
namespace {

using namespace std::chrono_literals;
using testing::SimMachine;

// Reads the state through the same service manager the platform code uses, so the test sees what
// the shell's handlers wrote to the machine's records. `.value()` throws if the query fails, and
// that fails the test.
platform::ServiceState StateOf(const std::string& name) {
  return platform::ServiceManager::Connect()->Open(name)->QueryState().value();
}

// Each step relies on what the earlier ones left behind: the service is configured and then
// started, the process list is cut to one entry, and both installers are on the machine before the
// version query reads setup.exe.
TEST(FakePowerShellHandlers, ServicesProcessesInstallersAndVersions) {
  SimMachine m;
  testing::InstallMachineTools(m);
  testing::FakePowerShell shell(m);
  // The service is seeded as stopped and manual, so both the start-mode change and the start show
  // up as changes.
  testing::SetMachineRecords(m, "services.json", json::Value::parse(R"([
    {"Name": "fluentdwinsvc", "State": "Stopped", "StartMode": "Manual", "ProcessId": 0}])"));
  testing::SetMachineRecords(m, "processes.json", json::Value::parse(R"([
    {"Name": "orvakutils-nscp.exe", "ProcessId": 1}, {"Name": "explorer.exe", "ProcessId": 2}])"));

  EXPECT_TRUE(ExecuteShell("Set-Service fluentdwinsvc -StartupType Automatic", 10s).rvalue);
  EXPECT_TRUE(ExecuteShell("Start-Service fluentdwinsvc", 10s).rvalue);
  EXPECT_EQ(StateOf("fluentdwinsvc"), platform::ServiceState::kRunning);
  // "-StartupType Automatic" is read back through WMI as the start mode "Auto".
  EXPECT_EQ(platform::QueryWmi("Win32_Service", {"StartMode"}, "WHERE Name = 'fluentdwinsvc'")->at(0).Get("StartMode"), "Auto");
  auto missing = ExecuteShell("Restart-Service nothere", 10s);
  EXPECT_FALSE(missing.rvalue);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_NE(missing.err->text().find("Cannot find any service with service name 'nothere'"), std::string::npos);
  // A scripted answer still wins over the handler: a restart that fails.
  shell.Answer("Restart-Service fluentdwinsvc", {.err = "Restart-Service : Failed to stop service.\r\n"});
  // The service exists, so only the scripted answer can make this restart fail.
  EXPECT_FALSE(ExecuteShell("Restart-Service fluentdwinsvc", 10s).rvalue);

  // Only orvakutils-nscp.exe matches the wildcard, so explorer.exe must be the one record left.
  EXPECT_TRUE(ExecuteShell("Get-Process | Where-Object {$_.ProcessName -like 'orvakutils*'} | Stop-Process", 10s).rvalue);
  auto processes = testing::MachineRecords(m, "processes.json");
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0]["Name"], "explorer.exe");

  m.WriteFile("C:/Windows/Temp/td-agent.msi", testing::MinimalPeImage(testing::MsiPackagePayload("Td-agent v4.0.1", "4.0.1")));
  m.WriteFile("C:/Windows/Temp/setup.exe", testing::MinimalPeImage(testing::InstallerImagePayload("NSClient++", "0.5.2.35")));
  EXPECT_TRUE(ExecuteShell("Start-Process \"msiexec\" -ArgumentList \"/i C:\\Windows\\Temp\\td-agent.msi\" -Wait", 10s).rvalue);
  EXPECT_TRUE(ExecuteShell("Start-Process C:\\Windows\\Temp\\setup.exe -ArgumentList '/quiet','/L*v','C:\\x.log' -Wait", 10s).rvalue);
  EXPECT_EQ(platform::FindInstalledProducts("Td-agent%")->size(), 1u);
  EXPECT_EQ(platform::FindInstalledProducts("NSClient++")->size(), 1u);
  auto calls = testing::ToolCalls(m);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{m.Path("C:/Windows/Temp/setup.exe").string(), "/quiet", "/L*v", "C:\\x.log"}));

  const std::string query = "[System.Diagnostics.FileVersionInfo]::GetVersionInfo('C:\\Windows\\Temp\\setup.exe').FileVersion";
  auto version = ExecuteShell(query, 10s);
  EXPECT_TRUE(version.rvalue);
  EXPECT_EQ(version.stdout_text, "0.5.2.35\r\n");
  EXPECT_FALSE(ExecuteShell("[System.Diagnostics.FileVersionInfo]::GetVersionInfo('C:\\none.exe').FileVersion", 10s).rvalue);
  // A slow executable: the query overruns a short time-out.
  shell.DelayFileVersion(2000);
  // The version lookup is delayed by 2000 ms, well past the 300 ms limit, so the call ends with
  // the time-out text instead of a version.
  auto slow = ExecuteShell(query, 300ms);
  EXPECT_FALSE(slow.rvalue);
  EXPECT_EQ(slow.err->text(), "Shell command command '" + query + "' timed out");
}

}  // namespace
}  // namespace orvak::shell
