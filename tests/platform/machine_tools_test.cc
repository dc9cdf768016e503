// The machine's fake Windows tools change the same records that the platform's stand-ins
// read, with the real tools' texts and exit codes.

#include <gtest/gtest.h>

#include "platform/installed_products.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/wmi.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"

namespace orvak::platform {
namespace {

using testing::SimMachine;

// What a tool run produced: exit code, standard output and standard error.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// A Windows exit code as a POSIX parent sees it (modulo 256).
constexpr int Windows(int code) { return code & 0xff; }

// A launch failure becomes code -1 with the error text in err; since Windows() keeps codes within
// 0 to 255, -1 cannot pass for a tool's own exit code.
Outcome Tool(const std::string& tool, std::vector<std::string> args) {
  auto r = RunProcess({.program = tool, .args = std::move(args)});
  if (!r) return {-1, "", r.error().text()};
  return {r->exit_code, r->out, r->err};
}

// "sc.exe" and "sc" reach the same tool. Creating an existing service fails with 1073, seen as
// 1073 & 0xff = 49.
TEST(MachineTools, ServicesThroughScSeenByTheServiceManagerAndWmi) {
  SimMachine m;
  testing::InstallMachineTools(m);
  EXPECT_EQ(Tool("sc.exe", {"create", "TarnivEX-Vondo", "binPath=", "C:\\v.exe"}).code, 0);
  EXPECT_EQ(Tool("sc", {"create", "TarnivEX-Vondo", "binPath=", "C:\\v.exe"}).code, Windows(1073));
  auto manager = ServiceManager::Connect();
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(manager->Open("TarnivEX-Vondo")->QueryState().value(), ServiceState::kStopped);

  // sc prints START_PENDING, yet the service manager already reports it running, and a second
  // start fails with 1056.
  auto started = Tool("sc", {"start", "TarnivEX-Vondo"});
  EXPECT_EQ(started.code, 0);
  EXPECT_NE(started.out.find("START_PENDING"), std::string::npos);
  EXPECT_EQ(manager->Open("TarnivEX-Vondo")->QueryState().value(), ServiceState::kRunning);
  EXPECT_EQ(Tool("sc", {"start", "TarnivEX-Vondo"}).code, Windows(1056));
  // A delayed-auto start setting shows in WMI as StartMode "Auto".
  EXPECT_EQ(Tool("sc", {"config", "TarnivEX-Vondo", "start=delayed-auto"}).code, 0);
  auto record = QueryWmi("Win32_Service", {"Name", "State", "StartMode"}, WqlCondition{.property = "Name", .value = "TarnivEX-Vondo"});
  ASSERT_EQ(record.value().size(), 1u);
  EXPECT_EQ(record->at(0).Get("State"), "Running");
  EXPECT_EQ(record->at(0).Get("StartMode"), "Auto");

  EXPECT_EQ(Tool("sc", {"stop", "TarnivEX-Vondo"}).code, 0);
  // Stopping a stopped service gives 1062; after deletion a stop gives 1060, and sc writes that
  // failure to standard output, not to standard error.
  EXPECT_EQ(Tool("sc", {"stop", "TarnivEX-Vondo"}).code, Windows(1062));
  EXPECT_EQ(Tool("sc", {"delete", "TarnivEX-Vondo"}).out, "[SC] DeleteService SUCCESS\r\n");
  auto missing = Tool("sc", {"stop", "TarnivEX-Vondo"});
  EXPECT_EQ(missing.code, Windows(1060));
  EXPECT_EQ(missing.out, "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n\r\n");
  EXPECT_TRUE(manager->ListServices().value().empty());
  // Calls are logged in order as space-joined lines; the first logged program name is "sc",
  // without ".exe".
  EXPECT_EQ(testing::ToolCallLines(m).front(), "sc create TarnivEX-Vondo binPath= C:\\v.exe");
}

TEST(MachineTools, TaskkillWmicAndSchtasksFailWhenNothingMatches) {
  SimMachine m;
  testing::InstallMachineTools(m);
  testing::SetMachineRecords(m, "processes.json", json::Value::parse(R"([
    {"Name": "ruby.exe", "ProcessId": 812}, {"Name": "RUBY.EXE", "ProcessId": 813}, {"Name": "svc.exe", "ProcessId": 900}])"));
  testing::SetMachineRecords(m, "services.json", json::Value::parse(R"([{"Name": "fluentdwinsvc", "State": "Running", "ProcessId": 900}])"));
  testing::SetInstalledProducts(m, json::Value::parse(R"([
    {"Name": "Td-agent v4.0.1", "Version": "4.0.1"}, {"Name": "Other", "Version": "1"}])"));
  testing::SetMachineRecords(m, "tasks.json", json::Value::parse(R"([{"TaskName": "TarnivEXAgentUpdate"}])"));

  // /IM matches names without regard to case, so both ruby.exe and RUBY.EXE end, each with its own
  // line.
  auto killed = Tool("taskkill", {"/F", "/IM", "ruby.exe"});
  EXPECT_EQ(killed.code, 0);
  EXPECT_EQ(killed.out, "SUCCESS: The process \"ruby.exe\" with PID 812 has been terminated.\r\n"
                        "SUCCESS: The process \"RUBY.EXE\" with PID 813 has been terminated.\r\n");
  // With nothing left to match, taskkill exits 128 and reports on standard error.
  auto again = Tool("taskkill", {"/F", "/IM", "ruby.exe"});
  EXPECT_EQ(again.code, 128);
  EXPECT_EQ(again.err, "ERROR: The process \"ruby.exe\" not found.\r\n");
  // Ending a service's process stops the service.
  EXPECT_EQ(Tool("taskkill", {"/F", "/PID", "900"}).code, 0);
  EXPECT_EQ(ServiceManager::Connect()->Open("fluentdwinsvc")->QueryState().value(), ServiceState::kStopped);

  // The like pattern removes the one matching product and leaves "Other"; a second run finds
  // nothing and exits nonzero.
  const std::vector<std::string> uninstall = {"product", "where", "name like '%Td-agent%'", "call", "uninstall", "/nointeractive"};
  auto removed = Tool("wmic", uninstall);
  EXPECT_EQ(removed.code, 0);
  EXPECT_NE(removed.out.find("Method execution successful."), std::string::npos);
  EXPECT_EQ(testing::InstalledProducts(m).size(), 1u);
  auto none = Tool("wmic", uninstall);
  EXPECT_NE(none.code, 0);
  EXPECT_EQ(none.err, "No Instance(s) Available.\r\n");
  // wmic output pads each column and ends each line with "\r\r\n".
  EXPECT_EQ(Tool("wmic", {"OS", "get", "OSArchitecture"}).out, "OSArchitecture  \r\r\n64-bit          \r\r\n\r\r\n");

  // A second delete of the same task exits 1 with a file-not-found message.
  EXPECT_EQ(Tool("schtasks", {"/delete", "/tn", "TarnivEXAgentUpdate", "/f"}).code, 0);
  auto gone = Tool("schtasks", {"/delete", "/tn", "TarnivEXAgentUpdate", "/f"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "ERROR: The system cannot find the file specified.\r\n");
}

// Each image carries a payload: an installer payload registers its product when the image runs, an
// MSI payload registers its product when msiexec installs it, and a plain image does neither.
TEST(MachineTools, ImagesAndPackagesSayWhatTheyAre) {
  SimMachine m;
  testing::InstallMachineTools(m);
  m.WriteFile("C:/Windows/Temp/setup.exe", testing::MinimalPeImage(testing::InstallerImagePayload("NSClient++ (x64)", "0.5.2.35")));
  m.WriteFile("C:/Windows/Temp/qex.msi", testing::MinimalPeImage(testing::MsiPackagePayload("QEX Client", "2.1")));
  m.WriteFile("C:/Windows/Temp/plain.exe", testing::MinimalPeImage("no payload"));

  EXPECT_EQ(Tool("C:\\Windows\\Temp\\setup.exe", {"-s"}).code, 0);
  EXPECT_EQ(Tool("msiexec", {"/i", "C:\\Windows\\Temp\\qex.msi"}).code, 0);
  // msiexec refuses an image with no package payload (1619), and running a plain image directly
  // gives 193.
  EXPECT_EQ(Tool("msiexec", {"/i", "C:\\Windows\\Temp\\plain.exe"}).code, Windows(1619));
  EXPECT_EQ(Tool("C:\\Windows\\Temp\\plain.exe", {}).code, 193);
  auto nsclient = FindInstalledProducts("NSClient++%");
  ASSERT_EQ(nsclient.value().size(), 1u);
  EXPECT_EQ(nsclient->at(0).version, "0.5.2.35");
  EXPECT_EQ(FindInstalledProducts("QEX Client").value().size(), 1u);

  // Running an image is logged as a "pe-loader" call that names the payload and keeps the image's
  // arguments, here ending with "-s".
  auto calls = testing::ToolCalls(m);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].tool, "pe-loader");
  EXPECT_EQ(calls[0].image, "installer NSClient++ (x64) 0.5.2.35");
  EXPECT_EQ(calls[0].args.back(), "-s");
}

}  // namespace
}  // namespace orvak::platform
