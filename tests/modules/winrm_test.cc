#include "modules/winrm/winrm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "modules/registry.h"
#include "modules/runner.h"
#include "modules/winrm/activation_script.h"
#include "tests/modules/module_log_capture.h"
#include <thread>

#include "shell/execute_shell.h"
#include "tests/support/machine_tools.h"
#include "tests/support/real_powershell.h"
#include "tests/support/sim_machine.h"

namespace orvak::modules {
namespace {

using ::testing::HasSubstr;
using testing::SimMachine;

const core::AgentState kState{"m-1", true, "pc", "production"};
const std::string kCommand = std::string(kWinRMScriptCommand);

// Every byte must be a line feed or printable ASCII (0x20 to 0x7e), so a carriage return, tab or
// non-ASCII character fails at its first occurrence and reports its byte value; the token loop
// only checks that each text appears somewhere in the script.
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

// The activation script run by real PowerShell, the Windows facilities it calls played by the
// machine (firewall rules through netsh, WinRM's listeners and session configurations, the
// certificate store and enrollment); each road of its steps, and the module's reading of it.
TEST(WinRM, EveryRoadOfTheScriptAndItsCode) {
  // The quickconfig text the machine answers with when winrm.json sets no Quickconfig; the
  // quickconfig fault case replaces it, and the output then carries the fault text between " - "
  // marks instead.
  const std::string kQuickconfig =
      "WinRM service is already running on this machine. WinRM is already set up for remote management on this "
      "computer.";
  const std::string kRule = "Allow WinRM HTTPS - Orvak Brovix";
  // Spliced into winrm.json to give the machine an HTTPS listener already; with it the expected
  // outputs have neither the certificate step nor WINRMACTIVATED.
  const std::string kListener = R"("Listeners": [{"Keys": ["Transport=HTTPS", "Address=*"]}])";
  // A rule already open on port 5986 for any profile and enabled, so cases using it expect no
  // firewall messages in the output.
  const std::string kAnyRule = R"([{"Name": ")" + kRule + R"(", "Profile": "Any", "Enabled": true, "LocalPort": "5986"}])";
  // Every entry below sets all fields in order, so the defaults only document what a plain machine
  // looks like.
  struct Case {
    const char* what;
    std::string winrm = "{}";           // machine/winrm.json
    std::string firewall = "[]";        // machine/firewall.json
    std::string failures = "{}";        // machine/failures.json
    std::chrono::milliseconds timeout = kWinRMScriptTimeout;
    // Selects how the script's folder and file are arranged before the call: removed,
    // size-limited, pre-filled with an older script, or replaced by a symbolic link.
    enum { kNormal, kNoFolder, kUnwritable, kOldScript, kPlantedLink } machine = kNormal;
    // 0 is success; 7 means the script ran but reported a failure and the whole output becomes the
    // error; 6 means the script could not run or raised an error of its own; 4 and 5 mean the
    // script file could not be opened or written, so PowerShell is never started.
    int64_t code;
    std::string output;  // the script's output line, or the start of the error for code 6
  } cases[] = {
      {"fresh machine: rule added, self-signed certificate, listener", "{}", "[]", "{}", kWinRMScriptTimeout,
       Case::kNormal, 0,
       "Adding firewall rule to allow " + kRule + ".Added firewall rule to allow " + kRule +
           ".PC-7,Self-Signed,WINRMREADY,WINRMACTIVATED,PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"a certificate of the WinRM template, old script file overwritten",
       R"({"Certificates": [{"Subject": "CN=PC-7.corp.example", "Template": "WinRM-HTTPS", "Thumbprint": "AB12"}]})",
       kAnyRule, "{}", kWinRMScriptTimeout, Case::kOldScript, 0,
       "PC-7,CustomerCert,WINRMREADY,WINRMACTIVATED,PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"rule of one profile, disabled; listener there", "{" + kListener + "}",
       R"([{"Name": ")" + kRule + R"(", "Profile": "Domain", "Enabled": false, "LocalPort": "5986"}])", "{}",
       kWinRMScriptTimeout, Case::kNormal, 0,
       "Updating firewall rule to allow " + kRule + " for any profile,Updated firewall rule to allow " + kRule +
           " for any profile,Re-enabling firewall rule " + kRule + ",WINRMREADY,PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"remoting refused to network logons",
       "{" + kListener +
           R"(, "SessionConfigurations": [{"Name": "microsoft.powershell", "Permission": "NT AUTHORITY\\NETWORK AccessDenied, BUILTIN\\Administrators AccessAllowed"}]})",
       kAnyRule, "{}", kWinRMScriptTimeout, Case::kNormal, 0,
       "Enable-PSRemoting,Enable-PSRemoting completed,WINRMREADY,PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"enrollment refused", "{}", kAnyRule, R"({"X509Enrollment": "CertEnroll::CX509Enrollment: Access is denied."})",
       kWinRMScriptTimeout, Case::kNormal, 7,
       "Error-2468,Exception: Exception calling \"CreateRequest\" with \"1\" argument(s): \"CertEnroll::CX509Enrollment: "
       "Access is denied.\"PC-7,Self-Signed,WINRMREADY,WINRMACTIVATED,"
       "PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"listener refused", "{}", kAnyRule, R"({"New-WSManInstance": "The WS-Management service cannot process the request."})",
       kWinRMScriptTimeout, Case::kNormal, 7,
       "PC-7,Self-Signed,Exception: The WS-Management service cannot process the request. - " + kQuickconfig + " - \r\n"},
      {"quickconfig fault", "{" + kListener + R"(, "Quickconfig": "WSManFault Message = Access is denied.\r\n"})", kAnyRule,
       "{}", kWinRMScriptTimeout, Case::kNormal, 7, "WINRMREADY,PC-7,OK - WSManFault Message = Access is denied. - \r\n"},
      {"an error outside the script's own handling",
       "{" + kListener + R"(, "SessionConfigurations": [{"Name": "m", "Permission": "NT AUTHORITY\\NETWORK AccessDenied"}]})",
       kAnyRule, R"({"Enable-PSRemoting": "Access is denied."})", kWinRMScriptTimeout, Case::kNormal, 6,
       "failed to execute powershell script. err: Enable-PSRemoting : Access is denied."},
      {"time-out", "{}", "[]", "{}", std::chrono::milliseconds(300), Case::kNormal, 6,
       "failed to execute powershell script. err: Shell command command '" + kCommand + "' timed out"},
      {"a link planted at the script's name, never written through", "{" + kListener + "}", kAnyRule, "{}",
       kWinRMScriptTimeout, Case::kPlantedLink, 0, "WINRMREADY,PC-7,OK - " + kQuickconfig + " - \r\n"},
      {"no folder for the script", "{}", "[]", "{}", kWinRMScriptTimeout, Case::kNoFolder, 4, "can't open powershell temp file"},
      {"script cannot be written", "{}", "[]", "{}", kWinRMScriptTimeout, Case::kUnwritable, 5,
       "can't write on powershell temp file"},
  };
  // Each case gets a fresh machine, so records and tool calls from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    machine.InstallAgentDirs();
    testing::InstallMachineTools(machine);
    machine.WriteMachineFile("environment.json", R"({"COMPUTERNAME": "PC-7", "DnsHostName": "PC-7.corp.example"})");
    machine.WriteMachineFile("winrm.json", c.winrm);
    machine.WriteMachineFile("firewall.json", c.firewall);
    machine.WriteMachineFile("failures.json", c.failures);
    const auto script = machine.Path(kWinRMScriptFile);
    std::filesystem::create_directories(script.parent_path());
    // Creating and then removing the folder leaves the script's parent absent for the no-folder
    // case only.
    if (c.machine == Case::kNoFolder) std::filesystem::remove_all(script.parent_path());
    const auto outside = machine.root() / "outside.ps1";
    // The link points outside the script folder; the case passes only if the run writes its own
    // script instead of writing through the link, leaves outside.ps1 unchanged, and produces the
    // real script's output.
    if (c.machine == Case::kPlantedLink) {
      std::ofstream(outside) << "Write-Output 'WINRMREADY planted'\n";
      std::filesystem::create_symlink(outside, script);
    }
    // A file size limit cuts the script short, as a full disk would.
    rlimit previous_limit{};
    // The previous limit is saved so it can be restored right after the call; otherwise later
    // writes in this process would stay capped at 16 bytes.
    getrlimit(RLIMIT_FSIZE, &previous_limit);
    if (c.machine == Case::kUnwritable) {
      // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
      // test process with that signal.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = previous_limit;
      limit.rlim_cur = 16;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The older file is longer than nothing, so the run must replace its content rather than leave
    // old text behind.
    if (c.machine == Case::kOldScript) machine.WriteFile(kWinRMScriptFile, "Write-Output 'an older script, longer than nothing'\n");
    testing::RealPowerShell shell(machine);
    ModuleLogCapture log(WinRMLogger());

    // The time-out case passes 300 ms here, so the module gives up on the script while PowerShell
    // may still be running.
    auto result = WinRMInit("", kState, c.timeout);
    if (c.machine == Case::kUnwritable) {
      setrlimit(RLIMIT_FSIZE, &previous_limit);
      std::signal(SIGXFSZ, SIG_DFL);
    }
    if (c.machine == Case::kPlantedLink) {
      std::ifstream read(outside);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), "Write-Output 'WINRMREADY planted'\n");
    }

    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.error.has_value(), c.code != 0);
    if (result.error && c.code == 7) {
      EXPECT_EQ(result.error->text(), "can't enable WinRM, script output: " + c.output);
    } else if (result.error) {
      EXPECT_THAT(result.error->text(), ::testing::StartsWith(c.output));
    }
    // The abandoned run of the time-out goes on; the machine must outlive it.
    for (int i = 0; i < 1200 && shell::RunningShellWorkers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    // symlink_status is used so that a dangling link left at the script's name also counts as the
    // file outliving the call.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(script, ec))) << "the script file outlived the call";

    auto messages = log.Messages();
    // For codes 4 and 5 the module fails before starting PowerShell and logs exactly one error
    // line, so there is no command or script output to check.
    if (c.code == 4 || c.code == 5) {
      EXPECT_TRUE(shell.Starts().empty());
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("error: ")) << messages[0];
      continue;
    }
    EXPECT_EQ(shell.Commands(), std::vector<std::string>{kCommand});
    ASSERT_FALSE(messages.empty());
    // The first log line always reports the script output; for code 6 there was no output to
    // report, so it is empty.
    EXPECT_EQ(messages[0], "info: script output: " + (c.code == 6 ? std::string() : c.output));
    if (c.code == 0) {
      EXPECT_EQ(messages.back(), "info: WinRM is enabled");
    }
  }
}

// One successful run on an empty machine is checked against the records it leaves behind: one
// firewall rule, one certificate for the DNS name, and one listener bound to that certificate's
// thumbprint.
TEST(WinRM, TheScriptSetsUpWhatItReports) {
  SimMachine machine;
  machine.InstallAgentDirs();
  testing::InstallMachineTools(machine);
  machine.WriteMachineFile("environment.json", R"({"COMPUTERNAME": "PC-7", "DnsHostName": "PC-7.corp.example"})");
  // Unlike the table cases, this test creates the script's folder by path, since a missing folder
  // makes WinRMInit fail with code 4.
  std::filesystem::create_directories(machine.Path("C:/ProgramData/OrvakAgent/winrm"));
  testing::RealPowerShell shell(machine);
  ASSERT_EQ(WinRMInit("", kState).exit_code, 0);
  // The rule for port 5986 in any profile, a listener for the machine's DNS name with the
  // certificate issued to it.
  auto rules = testing::MachineRecords(machine, "firewall.json");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["LocalPort"], "5986");
  EXPECT_EQ(rules[0]["Profile"], "Any");
  auto winrm = testing::MachineRecords(machine, "winrm.json");
  ASSERT_EQ(winrm["Certificates"].size(), 1u);
  EXPECT_EQ(winrm["Certificates"][0]["Subject"], "CN=PC-7.corp.example");
  ASSERT_EQ(winrm["Listeners"].size(), 1u);
  EXPECT_EQ(winrm["Listeners"][0]["Hostname"], "PC-7.corp.example");
  EXPECT_EQ(winrm["Listeners"][0]["CertificateThumbprint"], winrm["Certificates"][0]["Thumbprint"]);
  // Under client Windows' default policy the script would not run at all.
  EXPECT_EQ(shell.Starts().at(1), "-ExecutionPolicy Bypass -file " + std::string(kWinRMScriptFile));
}

// Uninstalling the winrm module through RunUninstallModules must return exit code 0 and an empty
// message without starting PowerShell at all.
TEST(WinRM, RegisteredAndUninstallTouchesNothing) {
  SimMachine machine;
  machine.InstallAgentDirs();
  testing::RealPowerShell shell(machine);
  auto results = RunUninstallModules({{"winrm", "Module disabled", ""}}, kState);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ExitCode, 0);
  EXPECT_EQ(results[0].ErrMessage, "");
  EXPECT_TRUE(shell.Starts().empty());
}

}  // namespace
}  // namespace orvak::modules
