// The built program, run as the scheduled task would run it, against the loopback backend
// on the development ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/execution_report.h"
#include "core/locations.h"
#include "core/settings.h"
#include "inventory/collect.h"
#include "inventory/startup_info.h"
#include "inventory/startup_state.h"
#include "modules/nsclient/nsclient.h"
#include "modules/tarnivex_agent/vondo.h"
#include "modules/vab/vab.h"
#include "modules/winrm/winrm.h"
#include "platform/process.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/real_powershell.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"

namespace orvak::e2e {
namespace {

using testing::LoopbackBackend;
using testing::SimMachine;

class UpdaterRun : public ::testing::Test {
 protected:
  UpdaterRun() {
    testing::InstallAgentMachine(machine_, ca_, "machine-e2e");
    // Installed where the scheduled task starts it, so the log is named after it.
    exe_ = machine_.Path("C:/Program Files/OrvakAgent/orvakagent-updater.exe");
    std::filesystem::copy_file(ORVAK_UPDATER_BINARY, exe_);
    // By default the channel publishes the installed build itself: nothing to update.
    Publish(machine_.ReadFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe"));
  }

  void Publish(const std::string& build) const {
    std::filesystem::create_directories(publish_dir() / "production");
    std::ofstream(publish_dir() / "production/orvakagent-updater.exe", std::ios::binary) << build;
  }
  std::filesystem::path publish_dir() const { return machine_.root() / "published"; }

  void StartBackend(testing::LoopbackBackendOptions options = {}) {
    options.machine_root = machine_.root();
    testing::UseDevelopmentPorts(options);
    options.publish_dir = publish_dir();
    backend_ = std::make_unique<LoopbackBackend>(ca_, options);
  }

  platform::ProcessResult Run(std::vector<std::string> args = {}, std::string input = "") {
    auto r = platform::RunProcess({.program = exe_.string(), .args = std::move(args), .input = std::move(input)});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(platform::ProcessResult{});
  }

  std::string Log() const { return machine_.ReadFile("C:/ProgramData/OrvakAgent/log/orvakagent-updater.exe.log"); }

  // The module entries of the last report: name, type, code and any error text.
  std::vector<std::string> ModuleEntries() const {
    auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports().back());
    EXPECT_TRUE(report.has_value());
    std::vector<std::string> out;
    for (const auto& e : report.value_or(backend::ExecutionResult{}).Submodules) {
      if (e.Submodule == "orvakagent-core" || e.Submodule == "startup") continue;
      out.push_back(e.Submodule + " " + e.Type + " " + std::to_string(e.ExitCode) + (e.ErrMessage.empty() ? "" : " " + e.ErrMessage));
    }
    return out;
  }
  // The machine's services: name and state.
  std::vector<std::string> Services() const {
    std::vector<std::string> out;
    for (const auto& s : testing::MachineRecords(machine_, "services.json")) {
      out.push_back(s.value("Name", "") + " " + s.value("State", ""));
    }
    return out;
  }

  SimMachine machine_;
  testing::TestCa ca_{"E2E Backend CA"};
  std::filesystem::path exe_;
  std::unique_ptr<LoopbackBackend> backend_;
};

TEST_F(UpdaterRun, Switches) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-version"}, 0, "Current OrvakAgent Updater Version: 1.15.5"},
      {{"--show-info", "-version"}, 0, "Current OrvakAgent Updater Version: 1.15.5"},
      {{"-show-info"}, 0, "Current OrvakAgent Updater Version: 1.15.5\n{machine-e2e false DEMO-PC }\n"},
      {{"-bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    // Set-up entries (error tracking) precede what the switch prints.
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
  }
  std::filesystem::remove(machine_.Path(core::kStateFile));
  auto r = Run({"-show-info"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("Current OrvakAgent Updater Version: 1.15.5\n")) << r.out;
}

TEST_F(UpdaterRun, ActivationThenEnabledRunDeliversTheReport) {
  StartBackend();
  auto first = Run();
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(machine_.ReadFile(core::kStateFile),
            R"({"MachineID":"machine-e2e","Enabled":true,"Name":"DEMO-PC","UpdateChannel":"production"})");
  EXPECT_TRUE(backend_->Reports().empty());

  auto second = Run();
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  ASSERT_EQ(backend_->Reports().size(), 1u);
  auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports()[0]);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Machine, "machine-e2e");
  ASSERT_GE(report->Submodules.size(), 3u);
  EXPECT_EQ(report->Submodules[0].Submodule, "orvakagent-core");
  EXPECT_EQ(report->Submodules[0].ExitCode, 0);
  EXPECT_EQ(report->Submodules[1].Submodule, "startup");
  EXPECT_EQ(report->Submodules[2].Submodule, "hello-world");
  EXPECT_EQ(report->Submodules[2].ExitCode, 0);
  EXPECT_NE(Log().find("Hi from the agent module hello-world: hello from the loopback backend"), std::string::npos);
  // The report went out with the certificate the first run stored.
  bool presented = false;
  for (const auto& r : backend_->api().Requests()) {
    if (r.method == "POST") presented = r.client_common_name == "00042";
  }
  EXPECT_TRUE(presented);
}

TEST_F(UpdaterRun, ConfigurationFailurePostsOneCoreEntryAndEndsWithOne) {
  StartBackend();
  ASSERT_EQ(Run().exit_code, 0);  // activation
  backend_->api().SetReply("/agent/agent/conf/", testing::Reply{.status = 503, .body = " maintenance "});
  auto r = Run();
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(backend_->Reports().size(), 1u);
  auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports()[0]);
  ASSERT_EQ(report->Submodules.size(), 1u);
  EXPECT_EQ(report->Submodules[0].ExitCode, 6);
  EXPECT_EQ(report->Submodules[0].ErrMessage,
            "Panic while getting agent conf: Received a not valid return code from enabled service: maintenance");
  // The run stopped there: only the activation run said "Cacao".
  const std::string log = Log();
  EXPECT_EQ(log.find("\"msg\":\"Cacao\""), log.rfind("\"msg\":\"Cacao\""));
}

TEST_F(UpdaterRun, SafetyStopWithoutStateStillPromptsAndTracksTheError) {
  StartBackend();
  std::filesystem::remove(machine_.Path(core::kStateFile));
  auto r = Run({"-interactive"}, "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("\nPress 'Enter' to exit...")) << r.out;
  EXPECT_NE(Log().find("\"level\":\"error\",\"msg\":\"Panic loading current machine state: "), std::string::npos);
  ASSERT_TRUE(backend_->errors().WaitForEvents(1, std::chrono::seconds(5)));
  auto event = backend_->errors().Events().at(0).event;
  EXPECT_EQ(event["tags"]["os"], "windows");
  EXPECT_FALSE(event["tags"].contains("machine_id"));  // the state did not load
  EXPECT_FALSE(event["tags"].contains("pelagora_id"));  // no certificate yet
}

TEST_F(UpdaterRun, ADownloadedBuildIsAppliedOnlyWithATrustedSignature) {
  StartBackend();
  ASSERT_EQ(Run().exit_code, 0);  // activation, with the build current
  const std::string installed = machine_.ReadFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe");
  testing::InstallMachineTools(machine_);  // its PE loader starts the new build for the start gate
  auto builds = testing::MakePeFixtures("orvak-image:updater 1.15.6", ca_);
  for (const std::string* refused : {&builds.unsigned_image, &builds.tampered_image, &builds.untrusted_image}) {
    Publish(*refused);
    auto r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;  // the report was delivered
    auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports().back());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->Submodules.at(0).ExitCode, 4);
    EXPECT_TRUE(report->Submodules[0].ErrMessage.starts_with("Update self error: signature of ")) << report->Submodules[0].ErrMessage;
    EXPECT_EQ(machine_.ReadFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe"), installed);
    EXPECT_EQ(machine_.ReadFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe.new"), *refused);
  }

  Publish(builds.signed_image);
  auto r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports().back());
  EXPECT_EQ(report->Submodules.at(0).ExitCode, 0);
  // Replaced in place while running; the old image stays aside, hidden, until a later update.
  EXPECT_EQ(machine_.ReadFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe"), builds.signed_image);
  EXPECT_EQ(machine_.ReadFile("C:/Program Files/OrvakAgent/.orvakagent-updater.exe.old"), installed);
}

TEST_F(UpdaterRun, ADisabledMachineRemovesEverything) {
  StartBackend();
  ASSERT_EQ(Run().exit_code, 0);  // activation
  backend_.reset();
  StartBackend({.machine_enabled = false});
  const auto record = machine_.root() / "tool-calls";
  const std::string recorder = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + record.string() + "'\n";
  machine_.AddTool("schtasks.exe", recorder + "echo 'SUCCESS: The scheduled task \"OrvakBrovixMLUpdater\" was successfully deleted.'\n");
  machine_.AddTool("powershell.exe", recorder);

  auto r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(backend_->Reports().empty());
  EXPECT_FALSE(machine_.Exists("C:/ProgramData/OrvakAgent"));
  EXPECT_FALSE(machine_.Exists("C:/Program Files/OrvakAgent"));
  std::string calls;
  for (int i = 0; i < 50 && std::count(calls.begin(), calls.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the deleter is detached
    std::ifstream in(record);
    calls.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(calls.starts_with("schtasks.exe /Delete /F /TN OrvakBrovixMLUpdater\n")) << calls;
  EXPECT_NE(calls.find("powershell.exe "), std::string::npos) << calls;
  ASSERT_TRUE(backend_->errors().WaitForEvents(1, std::chrono::seconds(5)));
}

// The modules this build carries, enabled together on one machine and then disabled: each
// reports its entry, installs its tool and, where it manages one, removes it again. The waits
// are spent: the monitoring agent's 30 seconds after its installer, the patch client's 10 after
// its package and 5 before its clean-up.
// The machine's PowerShell is the fake here: the monitoring agent's and the patch client's
// version queries allow 3 seconds, which a start of real PowerShell can take by itself under
// load, and a timed-out query sends the second run down another road (code 1, or a reinstall).
TEST_F(UpdaterRun, EveryModuleInstallsItsToolAndRemovesItWhenDisabled) {
  const std::vector<std::string> modules = {"hello-world", "system-monitor", "winrm", "tarnivex-agent", "nsclient", "vab"};
  testing::InstallMachineTools(machine_);
  testing::FakePowerShell shell(machine_);
  shell.Answer(std::string(modules::kWinRMScriptCommand),
               {.out = "WINRMREADY,DEMO-PC,OK - WinRM is already set up for remote management on this computer. - \r\n"});
  shell.Answer(modules::nsclient::kArchitectureQuery, {.out = testing::kArchitectureAnswer});
  testing::PublishModulePackages(machine_.root() / "repository", ca_);
  StartBackend({.active_modules = modules,
                .module_documents = testing::ModuleDocuments(core::BuildSettings().repository_base_url),
                .repository_dir = machine_.root() / "repository"});
  ASSERT_EQ(Run().exit_code, 0);  // activation

  const std::vector<std::string> qex_installed = {"QEXClientService Running", "QEX Client 3.1.0.7"};
  auto qex = [&] {
    std::vector<std::string> out;
    for (const auto& s : testing::MachineRecords(machine_, "services.json")) {
      if (s.value("Name", "") == "QEXClientService") out.push_back(s.value("Name", "") + " " + s.value("State", ""));
    }
    for (const auto& p : testing::InstalledProducts(machine_)) {
      if (p.value("Name", "") == "QEX Client") out.push_back(p.value("Name", "") + " " + p.value("Version", ""));
    }
    return out;
  };
  // The client's files as the package laid them out, with the backend's values written in.
  auto expect_client_files = [&] {
    EXPECT_NE(machine_.ReadFile(modules::vab::kClientXml).find(std::string("<IDRS>") + testing::kQexIdrs + "</IDRS>"),
              std::string::npos);
    EXPECT_NE(machine_.ReadFile(modules::vab::kClientConfig)
                  .find(std::string("<add key=\"PATH_QEXCONSOLEWS\" value=\"") + testing::kQexConsoleUrl + "\"/>"),
              std::string::npos);
    EXPECT_EQ(machine_.ReadFile(modules::vab::kServiceScript).find("pause"), std::string::npos);
  };

  auto enabled = Run();
  ASSERT_EQ(enabled.exit_code, 0) << enabled.out << enabled.err;
  EXPECT_EQ(ModuleEntries(), (std::vector<std::string>{"hello-world I 0", "system-monitor I 0", "winrm I 0", "tarnivex-agent I 0",
                                      "nsclient I 0", "vab I 1 fresh installation performed"}));
  EXPECT_EQ(Services(), (std::vector<std::string>{"Sysmon64 Running", "SysmonDrv Running", "TarnivEX-Vondo Running",
                                                  "QEXClientService Running"}));
  EXPECT_TRUE(testing::MachineRecords(machine_, "sysmon.json").value("Installed", false));
  EXPECT_TRUE(machine_.Exists(modules::tarnivex_agent::kVondoConfigFile));
  EXPECT_TRUE(machine_.Exists(modules::nsclient::kExecutable));
  EXPECT_EQ(qex(), qex_installed);
  expect_client_files();

  // Nothing changed: the same entries, nothing installed again.
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(ModuleEntries(), (std::vector<std::string>{"hello-world I 0", "system-monitor I 0", "winrm I 0", "tarnivex-agent I 0",
                                      "nsclient I 0", "vab I 0"}));

  backend_->SetActiveModules({});
  auto disabled = Run();
  ASSERT_EQ(disabled.exit_code, 0) << disabled.out << disabled.err;
  const auto removed = ModuleEntries();
  for (const auto& name : {"system-monitor", "winrm", "tarnivex-agent", "nsclient", "vab"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), std::string(name) + " U 0"), removed.end()) << name;
  }
  // The monitoring agent and the patch client are never removed by their modules.
  EXPECT_EQ(Services(), std::vector<std::string>{"QEXClientService Running"});
  EXPECT_FALSE(testing::MachineRecords(machine_, "sysmon.json").value("Installed", false));
  EXPECT_FALSE(machine_.Exists(modules::tarnivex_agent::kVondoFolder));
  EXPECT_TRUE(machine_.Exists(modules::nsclient::kExecutable));
  EXPECT_EQ(qex(), qex_installed);
  expect_client_files();
}

// The modules whose PowerShell calls leave room for a start of real PowerShell, on a machine
// whose powershell.exe is PowerShell 7: activation, an enabled run that installs each tool, a
// second run that changes nothing and a run with the modules disabled.
class UpdaterRunOnRealPowerShell : public UpdaterRun {};

TEST_F(UpdaterRunOnRealPowerShell, ModulesInstallTheirToolsAndRemoveThemWhenDisabled) {
  testing::InstallMachineTools(machine_);
  testing::RealPowerShell shell(machine_);
  machine_.WriteMachineFile("environment.json",
                            R"({"COMPUTERNAME": "DEMO-PC", "DnsHostName": "demo-pc.corp.example"})");
  const std::string wmi_classes =
      R"("Win32_ComputerSystem": [{"Domain": "corp.example", "Manufacturer": "Intel(R) Corporation", "Model": "NUC"}],)"
      R"( "Win32_BIOS": [{"SerialNumber": "SN-0042"}])";
  machine_.WriteMachineFile("wmi.json", R"({"Win32_OperatingSystem": [{"Version": "10.0.22631", "Caption": )"
                                        R"("Microsoft Windows 11 Pro", "ProductType": 1, "OperatingSystemSKU": 48}], )" +
                                            wmi_classes + "}");
  machine_.WriteMachineFile("hotfixes.json",
                            R"([{"Description": "Update", "HotFixID": "KB5034441", "InstalledOn": "2024-01-09T00:00:00Z"}])");
  // Its last inventory went out long ago: the next is due.
  machine_.WriteFile(inventory::kStartupStateFile,
                     R"({"LastStartupSubmit":1700000000,"Software":"","IP":"","KB":"","Roles":""})");
  testing::PublishModulePackages(machine_.root() / "repository", ca_);
  StartBackend({.active_modules = {"hello-world", "system-monitor", "winrm", "tarnivex-agent"},
                .module_documents = testing::ModuleDocuments(core::BuildSettings().repository_base_url),
                .repository_dir = machine_.root() / "repository"});
  const std::string winrm_script = modules::kWinRMScriptCommand;
  // The commands the sessions received since the last look.
  size_t seen = 0;
  auto new_commands = [&] {
    auto all = shell.Commands();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                   all.end());
    seen = all.size();
    return fresh;
  };

  // Activation, with the inventory's commands each in a PowerShell of its own; the inventory
  // that reached the backend holds what they printed.
  auto activation = Run();
  ASSERT_EQ(activation.exit_code, 0) << activation.out << activation.err;
  EXPECT_EQ(new_commands(), (std::vector<std::string>{inventory::kOsCommand, inventory::kDomainCommand,
                                                      inventory::kSerialCommand, inventory::kManufacturerCommand,
                                                      inventory::kModelCommand, inventory::kHotfixCommand,
                                                      inventory::kRolesCommand}));
  ASSERT_EQ(backend_->Inventories().size(), 1u);
  auto info = json::DecodeText<inventory::StartupInfo>(backend_->Inventories()[0]);
  ASSERT_TRUE(info.has_value()) << backend_->Inventories()[0];
  EXPECT_EQ(info->MachineInfo.OS, "Microsoft Windows 11 Pro");
  EXPECT_EQ(info->MachineInfo.OSVersion, "10.0.22631");
  EXPECT_EQ(info->MachineInfo.Domain, "corp.example\r\n");
  EXPECT_EQ(info->MachineInfo.Serial, "SN-0042\r\n");
  EXPECT_EQ(info->MachineInfo.Manufacturer, "Intel(R) Corporation\r\n");
  EXPECT_EQ(info->MachineInfo.Model, "NUC\r\n");
  EXPECT_EQ(info->WindowsInfo.KBs,
            (std::vector<inventory::WindowsKB>{{"KB5034441", "2024-01-09T00:00:00Z", "Completed"}}));

  // From here on the machine's WMI has lost its operating-system class, as a damaged repository
  // does: each inventory ends at its first command, which spares six PowerShell starts a run.
  machine_.WriteMachineFile("wmi.json", "{" + wmi_classes + "}");
  auto startup_entry = [&] {
    auto report = json::DecodeText<backend::ExecutionResult>(backend_->Reports().back());
    for (const auto& e : report.value_or(backend::ExecutionResult{}).Submodules) {
      if (e.Submodule == "startup") return std::to_string(e.ExitCode) + " " + e.ErrMessage;
    }
    return std::string("none");
  };

  auto enabled = Run();
  ASSERT_EQ(enabled.exit_code, 0) << enabled.out << enabled.err;
  // The modules left out are removed on every run, which for these two touches nothing.
  const std::vector<std::string> installed_entries = {"hello-world I 0",    "system-monitor I 0", "winrm I 0",
                                                      "tarnivex-agent I 0", "nsclient U 0",       "vab U 0"};
  EXPECT_EQ(ModuleEntries(), installed_entries);
  EXPECT_TRUE(startup_entry().starts_with("6 error execution PWSH Windows OS discovery: ")) << startup_entry();
  EXPECT_EQ(new_commands(), (std::vector<std::string>{inventory::kOsCommand, winrm_script}));
  EXPECT_EQ(Services(),
            (std::vector<std::string>{"Sysmon64 Running", "SysmonDrv Running", "TarnivEX-Vondo Running"}));
  EXPECT_TRUE(testing::MachineRecords(machine_, "sysmon.json").value("Installed", false));
  EXPECT_TRUE(machine_.Exists(modules::tarnivex_agent::kVondoConfigFile));
  // The WinRM script ran through: its firewall rule, and a listener for the machine's DNS name
  // with the certificate it had issued.
  auto rules = testing::MachineRecords(machine_, "firewall.json");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["LocalPort"], "5986");
  EXPECT_EQ(rules[0]["Profile"], "Any");
  auto winrm = testing::MachineRecords(machine_, "winrm.json");
  ASSERT_EQ(winrm["Certificates"].size(), 1u);
  EXPECT_EQ(winrm["Certificates"][0]["Subject"], "CN=DEMO-PC.corp.example");
  ASSERT_EQ(winrm["Listeners"].size(), 1u);
  EXPECT_EQ(winrm["Listeners"][0]["Hostname"], "DEMO-PC.corp.example");
  EXPECT_EQ(winrm["Listeners"][0]["CertificateThumbprint"], winrm["Certificates"][0]["Thumbprint"]);
  EXPECT_FALSE(machine_.Exists(modules::kWinRMScriptFile));
  EXPECT_EQ(shell.Starts().back(), std::string("-ExecutionPolicy Bypass -file ") + modules::kWinRMScriptFile);

  // Nothing changed: the same entries, and the machine's services, monitor, rules and WinRM set-up
  // as they were.
  auto machine_records = [&] {
    std::string out;
    for (const char* name : {"services.json", "sysmon.json", "firewall.json", "winrm.json"}) {
      out += testing::MachineRecords(machine_, name).dump() + "\n";
    }
    return out;
  };
  const std::string before = machine_records();
  auto second = Run();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(ModuleEntries(), installed_entries);
  EXPECT_EQ(new_commands(), (std::vector<std::string>{inventory::kOsCommand, winrm_script}));
  EXPECT_EQ(machine_records(), before);

  backend_->SetActiveModules({});
  auto disabled = Run();
  ASSERT_EQ(disabled.exit_code, 0) << disabled.out << disabled.err;
  EXPECT_EQ(ModuleEntries(), (std::vector<std::string>{"hello-world U 0", "tarnivex-agent U 0", "system-monitor U 0",
                                                        "nsclient U 0", "vab U 0", "winrm U 0"}));
  EXPECT_EQ(new_commands(), std::vector<std::string>{inventory::kOsCommand});
  EXPECT_EQ(Services(), std::vector<std::string>{});
  EXPECT_FALSE(testing::MachineRecords(machine_, "sysmon.json").value("Installed", false));
  EXPECT_FALSE(machine_.Exists(modules::tarnivex_agent::kVondoFolder));
  // WinRM stays set up: its module removes nothing.
  EXPECT_EQ(testing::MachineRecords(machine_, "winrm.json"), winrm);
  EXPECT_EQ(testing::MachineRecords(machine_, "firewall.json"), rules);
}

}  // namespace
}  // namespace orvak::e2e
