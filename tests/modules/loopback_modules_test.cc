// The real modules against the loopback backend: the agent configuration lists them, their
// configuration documents and the package repository come from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/agent_conf.h"
#include "base/digest.h"
#include "core/locations.h"
#include "modules/runner.h"
#include "modules/system_monitor/system_monitor.h"
#include "modules/winrm/winrm.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/real_powershell.h"

namespace orvak::modules {
namespace {

using testing::LoopbackBackend;

TEST(LoopbackModules, TheConfigurationRunsSystemMonitorAndWinRM) {
  testing::SimMachine machine;
  testing::TestCa ca("Orvak Loopback Test CA");
  testing::InstallAgentMachine(machine, ca, "machine-7");
  // The certificate that activation would have stored, for the machine's own key.
  machine.WriteFile(core::kAgentCertFile,
                    ca.Issue({.common_name = "00042", .usage = testing::CertUsage::kClient,
                              .existing_key_pem = machine.ReadFile(core::kAgentKeyFile)})
                        .chain_pem);
  testing::InstallMachineTools(machine);
  // The WinRM module's log folder, which the program creates at start.
  std::filesystem::create_directories(machine.Path("C:/ProgramData/OrvakAgent/winrm"));
  // WinRM already set up: its firewall rule and HTTPS listener are there.
  testing::RealPowerShell shell(machine);
  machine.WriteMachineFile("winrm.json", R"({"Listeners": [{"Keys": ["Transport=HTTPS", "Address=*"]}]})");
  machine.WriteMachineFile(
      "firewall.json",
      R"([{"Name": "Allow WinRM HTTPS - Orvak Brovix", "Profile": "Any", "Enabled": true, "LocalPort": "5986"}])");

  const std::string xml = "<Sysmon schemaversion=\"4.83\"/>\n";
  // The repository's files, beside the machine (removed with it).
  const auto repository = machine.root() / "repository";
  const auto sysmon = repository / std::string(kSysmonRepositoryPath).substr(1);
  std::filesystem::create_directories(sysmon.parent_path());
  std::ofstream(sysmon, std::ios::binary)
      << testing::SignImage(testing::MinimalPeImage(testing::SysmonImagePayload("13.33")), ca);
  LoopbackBackend backend(ca, {.machine_root = machine.root(),
                               .active_modules = {"system-monitor", "winrm"},
                               .module_documents = {{"system-monitor", testing::SysmonConfigDocument(xml)}},
                               .repository_dir = repository});
  const auto previous = core::GetSettings();
  core::SetSettings(backend.SettingsFor(previous));

  const core::AgentState state{"machine-7", true, "DEMO-PC", "production"};
  auto conf = backend::GetAgentConf(state);
  ASSERT_FALSE(conf.error) << conf.error->text();
  auto results = RunModules(conf.conf.ActiveModules, state);
  core::SetSettings(previous);

  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Submodule, "system-monitor");
  EXPECT_EQ(results[0].ExitCode, 0) << results[0].ErrMessage;
  EXPECT_EQ(results[1].Submodule, "winrm");
  EXPECT_EQ(results[1].ExitCode, 0) << results[1].ErrMessage;
  EXPECT_EQ(testing::MachineRecords(machine, "sysmon.json")["ConfigHash"], Sha256Hex(xml));
  EXPECT_EQ(backend.repository().RequestsTo(kSysmonRepositoryPath).size(), 2u);  // size probe and transfer
  EXPECT_EQ(shell.Commands(), std::vector<std::string>{kWinRMScriptCommand});
}

}  // namespace
}  // namespace orvak::modules
