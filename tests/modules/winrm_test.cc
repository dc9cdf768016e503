#include "modules/winrm/winrm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "modules/registry.h"
#include "modules/runner.h"
#include "modules/winrm/activation_script.h"
#include "tests/modules/module_log_capture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/sim_machine.h"

namespace orvak::modules {
namespace {

using ::testing::HasSubstr;
using testing::FakePowerShell;
using testing::PowerShellReply;
using testing::SimMachine;

const core::AgentState kState{"m-1", true, "pc", "production"};
const std::string kCommand = std::string(kWinRMScriptCommand);

TEST(WinRM, TheScriptIsPlainAsciiWithLineFeeds) {
  ASSERT_FALSE(winrm::kActivationScript.empty());
  for (char c : winrm::kActivationScript) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  }
  EXPECT_TRUE(winrm::kActivationScript.ends_with("\n"));
  for (const char* token : {"Allow WinRM HTTPS - Orvak Brovix", "5986", "WINRMREADY,WINRMACTIVATED,", ",Self-Signed,",
                            ",CustomerCert,", "Error-2468,", "Enable-PSRemoting completed,", "TRANSPORT=HTTPS",
                            "NT AUTHORITY\\NETWORK AccessDenied", "D:PAI(A;;0xd01f01ff;;;SY)(A;;0xd01f01ff;;;BA)(A;;0x80120089;;;NS)",
                            "1825", "1.3.6.1.5.5.7.3.1", "*WinRM*"}) {
    EXPECT_THAT(std::string(winrm::kActivationScript), HasSubstr(token));
  }
}

TEST(WinRM, ResultTableFromRealRuns) {
  const std::string kReady =
      "Adding firewall rule to allow Allow WinRM HTTPS - Orvak Brovix.Added firewall rule to allow Allow WinRM HTTPS - "
      "Orvak Brovix.PC-7,Self-Signed,WINRMREADY,WINRMACTIVATED,PC-7,OK - WinRM service is already running on this "
      "machine. WinRM is already set up for remote management on this computer. - \r\n";
  struct Case {
    const char* what;
    PowerShellReply reply;
    std::chrono::milliseconds timeout = kWinRMScriptTimeout;
    enum { kNormal, kNoFolder, kUnwritable, kOldScript } machine = kNormal;
    int64_t code;
    std::string error;  // exact, or the start when it ends with ": " or "err: "
    bool script_ran = true;
  } cases[] = {
      {"ready", {.out = kReady}, kWinRMScriptTimeout, Case::kNormal, 0, ""},
      {"ready, old script file overwritten", {.out = "WINRMREADY,PC-7,OK -  - \r\n"}, kWinRMScriptTimeout,
       Case::kOldScript, 0, ""},
      {"remoting enabled", {.out = "Enable-PSRemoting,Enable-PSRemoting completed,WINRMREADY,PC-7,OK -  - \r\n"},
       kWinRMScriptTimeout, Case::kNormal, 0, ""},
      {"exception in the firewall step", {.out = "Exception: Access is denied.WINRMREADY,PC-7,OK -  - \r\n"},
       kWinRMScriptTimeout, Case::kNormal, 7,
       "can't enable WinRM, script output: Exception: Access is denied.WINRMREADY,PC-7,OK -  - \r\n"},
      {"quickconfig fault", {.out = "WINRMREADY,PC-7,OK - WSManFault Message = Access is denied. - \r\n"},
       kWinRMScriptTimeout, Case::kNormal, 7,
       "can't enable WinRM, script output: WINRMREADY,PC-7,OK - WSManFault Message = Access is denied. - \r\n"},
      {"no ready token", {.out = "PC-7,Self-Signed,Error-2468,Exception: boom - \r\n"}, kWinRMScriptTimeout,
       Case::kNormal, 7, "can't enable WinRM, script output: PC-7,Self-Signed,Error-2468,Exception: boom - \r\n"},
      {"error stream", {.out = "WINRMREADY,PC-7,OK", .err = "winrm : access denied\r\n"}, kWinRMScriptTimeout,
       Case::kNormal, 6, "failed to execute powershell script. err: winrm : access denied\r\n: " + kCommand},
      {"time-out", {.out = kReady, .delay_ms = 3000}, std::chrono::milliseconds(300), Case::kNormal, 6,
       "failed to execute powershell script. err: Shell command command '" + kCommand + "' timed out"},
      {"no folder for the script", {.out = kReady}, kWinRMScriptTimeout, Case::kNoFolder, 4,
       "can't open powershell temp file", false},
      {"script cannot be written", {.out = kReady}, kWinRMScriptTimeout, Case::kUnwritable, 5,
       "can't write on powershell temp file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    machine.InstallAgentDirs();
    const auto script = machine.Path(kWinRMScriptFile);
    std::filesystem::create_directories(script.parent_path());
    if (c.machine == Case::kNoFolder) std::filesystem::remove_all(script.parent_path());
    if (c.machine == Case::kUnwritable) std::filesystem::create_symlink("/dev/full", script);
    if (c.machine == Case::kOldScript) machine.WriteFile(kWinRMScriptFile, "Write-Output 'an older script, longer than nothing'\n");
    FakePowerShell shell(machine);
    shell.Answer(kCommand, c.reply);
    ModuleLogCapture log(WinRMLogger());

    auto result = WinRMInit("", kState, c.timeout);

    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.error.has_value(), c.code != 0);
    if (result.error) {
      EXPECT_EQ(result.error->text(), c.error);
    }
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(script, ec))) << "the script file outlived the call";

    auto events = shell.Events();
    if (c.script_ran) {
      ASSERT_EQ(shell.Commands(), std::vector<std::string>{kCommand});
      // What the shell found on disk was the whole script, byte for byte.
      auto recorded = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("script "); });
      ASSERT_NE(recorded, events.end());
      EXPECT_EQ(*recorded, std::string("script ") + kWinRMScriptFile);
      auto messages = log.Messages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages[0], "info: script output: " + (c.code == 6 ? std::string() : c.reply.out));
      if (c.code == 0) {
        EXPECT_EQ(messages.back(), "info: WinRM is enabled");
      }
    } else {
      EXPECT_TRUE(events.empty());
      ASSERT_EQ(log.Messages().size(), 1u);
      EXPECT_TRUE(log.Messages()[0].starts_with("error: ")) << log.Messages()[0];
    }
  }
}

TEST(WinRM, TheShellReadsTheScriptTextExactly) {
  SimMachine machine;
  machine.InstallAgentDirs();
  std::filesystem::create_directories(machine.Path("C:/ProgramData/OrvakAgent/winrm"));
  FakePowerShell shell(machine);
  shell.Answer(kCommand, {.out = "WINRMREADY,PC,OK -  - \r\n"});
  ASSERT_EQ(WinRMInit("", kState).exit_code, 0);
  auto script_events = shell.ScriptEvents();
  ASSERT_EQ(script_events.size(), 1u);
  EXPECT_TRUE(script_events[0].exists);
  EXPECT_EQ(script_events[0].sha256, Sha256Hex(winrm::kActivationScript));
}

TEST(WinRM, RegisteredAndUninstallTouchesNothing) {
  SimMachine machine;
  machine.InstallAgentDirs();
  FakePowerShell shell(machine);
  auto results = RunUninstallModules({{"winrm", "Module disabled", ""}}, kState);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ExitCode, 0);
  EXPECT_EQ(results[0].ErrMessage, "");
  EXPECT_TRUE(shell.Events().empty());
}

}  // namespace
}  // namespace orvak::modules
