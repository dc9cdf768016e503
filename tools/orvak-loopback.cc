// The demo's loopback world.
//
//   orvak-loopback prepare DIR   makes DIR a freshly installed simulated machine: the agent's
//                                directories, its state file and private key, hosts-file
//                                entries for the backend's names, and the backend's CA as the
//                                machine's trusted root (kept in DIR/backend/ for `serve`).
//   orvak-loopback serve DIR     runs the loopback backend for that machine on the fixed
//                                development ports until it is stopped; each execution
//                                report received is printed and saved in DIR/backend/reports/;
//                                the update server publishes DIR/backend/publish/<channel>/,
//                                the package repository DIR/backend/repository/.
//
// What the backend tells the machine (its modules, whether it is still enabled) comes from
// DIR/backend/plan.json, read before each answer, so a script changes it between runs. The
// repository holds signed builds of the tools the modules install (Sysmon, td-agent, the
// endpoint component, the monitoring agent's setup, the patch client's MSI package), the
// machine's Windows tools are the tests' stateful fakes, and the fake PowerShell answers the
// WinRM script as a machine with WinRM already set up would.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/locations.h"
#include "core/settings.h"
#include "inventory/collect.h"
#include "inventory/startup_state.h"
#include "modules/nsclient/nsclient.h"
#include "modules/winrm/winrm.h"
#include "platform/files.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/real_powershell.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"

namespace {

using orvak::testing::LoopbackBackend;
using orvak::testing::SimMachine;
using orvak::testing::TestCa;

std::atomic<bool> stop{false};

void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small office server: a few programs in both registry views, hotfixes, one role, two
// interfaces. PowerShell is real PowerShell 7 with the machine's Windows cmdlets; the WinRM
// activation script runs in it against the machine's firewall and WinRM records.
void DescribeInventory(const SimMachine& machine) {
  // The runs under Wine start the cross-built fake PowerShell, which answers from its scenario;
  // natively, real PowerShell replaces it in machine/bin and reads the records below.
  {
    using namespace orvak::inventory;
    orvak::testing::FakePowerShell shell(machine);
    auto answer = [&](const char* command, std::string out) {
      shell.Answer(command, orvak::testing::PowerShellReply{.out = out + "\r\n"});
    };
    answer(kOsCommand, R"({"Version":"10.0.17763","Caption":"Microsoft Windows Server 2019 Standard","ProductType":3,)"
                       R"("OperatingSystemSKU":7})");
    answer(kDomainCommand, "corp.example.test");
    answer(kSerialCommand, "VMware-56 4d 1a 2b");
    answer(kManufacturerCommand, "VMware, Inc.");
    answer(kModelCommand, "VMware Virtual Platform");
    answer(orvak::modules::kWinRMScriptCommand,
           "WINRMREADY,DEMO-PC,OK - WinRM service is already running on this machine. WinRM is already set up for "
           "remote management on this computer. - ");
    answer(orvak::modules::nsclient::kArchitectureQuery, orvak::testing::kArchitectureAnswer);
    answer(kHotfixCommand, R"([{"Description":"Security Update","HotFixID":"KB5012170","InstalledOn":"2024-08-10T00:00:00Z"},)"
                           R"({"Description":"Update","HotFixID":"KB4589208","InstalledOn":"2024-03-02T00:00:00Z"}])");
    answer(kRolesCommand, R"j([{"Name":"Web-Server","DisplayName":"Web Server (IIS)","Description":"Hosts web sites",)j"
                          R"j("AdditionalInfo":{"NumericId":2}}])j");
  }
  orvak::testing::InstallRealPowerShell(machine);
  machine.WriteMachineFile("environment.json", R"({"COMPUTERNAME": "DEMO-PC", "DnsHostName": "DEMO-PC.corp.example.test"})");
  machine.WriteMachineFile("wmi.json", R"({
  "Win32_OperatingSystem": [{"Version": "10.0.17763", "Caption": "Microsoft Windows Server 2019 Standard",
                             "ProductType": 3, "OperatingSystemSKU": 7}],
  "Win32_ComputerSystem": [{"Domain": "corp.example.test", "Manufacturer": "VMware, Inc.",
                            "Model": "VMware Virtual Platform"}],
  "Win32_BIOS": [{"SerialNumber": "VMware-56 4d 1a 2b"}]
})");
  machine.WriteMachineFile("hotfixes.json", R"([
  {"Description": "Security Update", "HotFixID": "KB5012170", "InstalledOn": "2024-08-10T00:00:00Z"},
  {"Description": "Update", "HotFixID": "KB4589208", "InstalledOn": "2024-03-02T00:00:00Z"}
])");
  machine.WriteMachineFile("features.json", R"j([
  {"Name": "Web-Server", "DisplayName": "Web Server (IIS)", "Description": "Hosts web sites", "InstallState": "Installed",
   "AdditionalInfo": {"NumericId": 2}},
  {"Name": "Fax", "DisplayName": "Fax Server", "Description": "Sends and receives faxes", "InstallState": "Available",
   "AdditionalInfo": {"NumericId": 9}}
])j");
  machine.WriteMachineFile("registry.json", R"j({
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\7-Zip": {"DisplayName": "7-Zip 23.01 (x64)",
      "DisplayVersion": "23.01", "Publisher": "Igor Pavlov", "InstallDate": "20240115", "EstimatedSize": 5632},
  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{A1B2-OFFICE}": {"DisplayName": "Office Suite",
      "DisplayVersion": "16.0.1", "Publisher": "Office Vendor", "InstallDate": "20231201", "EstimatedSize": 204800},
  "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Notepad++": {
      "DisplayName": "Notepad++ (32-bit x86)", "DisplayVersion": "8.6.2", "Publisher": "Notepad++ Team"}
})j");
  machine.WriteMachineFile("interfaces.json", R"([
  {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c", "flags": ["up", "broadcast", "multicast", "running"],
   "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64"]},
  {"name": "Loopback Pseudo-Interface 1", "mtu": 1500, "flags": ["up", "loopback", "running"], "addresses": ["127.0.0.1/8"]}
])");
  machine.WriteMachineFile("uptime.json", R"({"tick_count_ms": 93784000})");
}

int Prepare(const std::filesystem::path& dir) {
  SimMachine machine(dir);
  TestCa ca("Orvak Loopback Backend CA");
  WriteText(dir / "backend/ca.pem", ca.cert_pem());
  WriteText(dir / "backend/ca.key", ca.key_pem());
  orvak::testing::InstallAgentMachine(machine, ca, "demo-machine-001");
  DescribeInventory(machine);
  orvak::testing::InstallMachineTools(machine);
  // Installed long ago and never inventoried: the first enabled run submits the inventory.
  // Without this record the first submission falls due at a random hour up to 11 hours on.
  orvak::inventory::StartupInfoState due;
  due.LastStartupSubmit = 1;
  std::filesystem::create_directories(machine.Path(orvak::inventory::kStartupStateDir));
  if (auto err = orvak::inventory::CommitStartupState(due)) {
    std::cerr << "cannot write the startup state: " << err->text() << "\n";
    return 1;
  }
  // The installer's scheduled task, which starts the updater and which retirement removes.
  machine.WriteMachineFile("tasks.json", R"([{"TaskName": "OrvakBrovixMLUpdater"}])");
  orvak::testing::PublishModulePackages(dir / "backend/repository", ca);
  WriteText(dir / "backend/plan.json", R"({"active_modules": ["hello-world"], "machine_enabled": true})");
  std::cout << "prepared simulated machine " << machine.root() << "\n";
  return 0;
}

int Serve(const std::filesystem::path& dir) {
  auto cert = orvak::platform::ReadFile(dir / "backend/ca.pem");
  auto key = orvak::platform::ReadFile(dir / "backend/ca.key");
  if (!cert || !key) {
    std::cerr << "no loopback CA in " << dir << "/backend: run `orvak-loopback prepare` first\n";
    return 1;
  }
  TestCa ca = TestCa::Load(*cert, *key);
  orvak::testing::LoopbackBackendOptions options{.machine_root = std::filesystem::absolute(dir),
                                                 .publish_dir = dir / "backend/publish",
                                                 .repository_dir = dir / "backend/repository",
                                                 .plan_file = dir / "backend/plan.json"};
  options.module_documents = orvak::testing::ModuleDocuments(orvak::core::BuildSettings().repository_base_url);
  orvak::testing::UseDevelopmentPorts(options);
  LoopbackBackend backend(ca, options);
  // One line per arrival, naming the file that keeps it whole.
  auto keep = [&](const std::string& folder, const std::string& kind, size_t count, const std::string& body,
                  const std::string& what) {
    const auto name = "backend/" + folder + "/" + kind + "-" + std::to_string(count) + ".json";
    WriteText(dir / name, body);
    std::cout << "backend: " << what << " received (" << body.size() << " bytes): " << name << std::endl;
  };
  int reports = 0;
  backend.OnReport([&](const std::string& body) { keep("reports", "report", ++reports, body, "execution report"); });
  backend.OnInventory([&](const std::string& body) { keep("inventories", "inventory", backend.Inventories().size(), body, "inventory"); });
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGINT, [](int) { stop = true; });
  std::cout << "backend: listening on " << backend.ApiUrl() << std::endl;
  size_t events = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto received = backend.errors().Events();
    for (; events < received.size(); ++events) {
      keep("events", "event", events + 1, orvak::json::Encode(received[events].event), "error-tracking event");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvak-loopback prepare|serve DIR\n";
    return 2;
  }
  const std::string command = argv[1];
  if (command == "prepare") return Prepare(argv[2]);
  if (command == "serve") {
    try {
      return Serve(argv[2]);
    } catch (const std::exception& e) {
      // Most often a development port that another program holds.
      std::cerr << "orvak-loopback: the backend cannot start: " << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "unknown command " << command << "\n";
  return 2;
}
