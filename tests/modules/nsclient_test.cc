#include "modules/nsclient/nsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "modules/installer_fetch.h"
#include "modules/runner.h"
#include "shell/execute_shell.h"
#include "tests/modules/held_downloads.h"
#include "tests/modules/module_log_capture.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/real_powershell.h"

namespace orvak::modules {
namespace {

using namespace nsclient;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::BackendFixture;
using testing::Reply;

const core::AgentState kState{"m-1", true, "pc", "production"};
constexpr char kConfPath[] = "/modules/nsclient/";
constexpr char kInstallerPath[] = "/tools/nsclient/orvakutils-64bit.exe";
// A user's temporary folder, which the installer no longer goes to.
constexpr char kTemp[] = "C:\\Users\\Jo O'Doe\\AppData\\Local\\Temp";
// The installer's place: a fresh name in the private downloads folder, not the temporary one.
const std::string kInstaller = HeldDownloadPattern(R"(orvakutils_0\.5\.2\.35_64bit-)", R"(\.exe)");
const std::string kInstall = "& '" + kInstaller + "' -s";
constexpr char kHelperFile[] = "C:\\orvakutils\\helper\\helper.cfg";
// A broken installation: the folder without its executable.
constexpr char kOldIni[] = "C:\\orvakutils\\nsclient\\nsclient.ini";
const json::Value kHelperProcess = {{"Name", "orvakutils-helper.exe"}, {"ProcessId", 77}};

// The time-outs of the module's PowerShell commands long enough for PowerShell's own start on
// a loaded test machine (seconds, where the version query allows three); its wait stays.
Timing RoomyTiming() {
  Timing timing;
  for (auto* limit : {&timing.architecture_query, &timing.version_query, &timing.stop, &timing.installer}) {
    *limit = std::chrono::seconds(120);
  }
  return timing;
}

class RoomyNsClient : public NSClientModule {
 public:
  ModuleResult ModuleInit(SubmoduleConfig config) override {
    return NsClientInit(config.ModuleConfigURL, config.AgentState, RoomyTiming());
  }
};

// Waits for the shells of timed-out commands, which run on after their time-out, so that none
// outlives the machine it works on.
void AwaitAbandonedShells() {
  for (int i = 0; i < 2400 && shell::RunningShellWorkers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(shell::RunningShellWorkers(), 0u);
}

// A machine with an agent certificate, its tools and shell, an old utility package
// (a file and a running process), and a backend that serves the configuration and the
// signed installer.
class NsClientMachine {
 public:
  NsClientMachine() : shell_(f_.machine()) {
    f_.InstallAgentCertificate("00042");
    testing::InstallMachineTools(f_.machine());
    testing::SetMachineRecords(f_.machine(), "environment.json", json::Value{{"TEMP", kTemp}});
    testing::SetMachineRecords(f_.machine(), "processes.json", json::Value::array({kHelperProcess}));
    f_.machine().WriteFile(kHelperFile, "old");
    f_.machine().WriteFile(kOldIni, "old");
    registry_.Register(NSClientModule::kName, [] { return std::make_shared<RoomyNsClient>(); });
    SetConfig(server("/tools/nsclient/orvakutils-{{arch}}.exe"), "0.5.2.35");
    ServeInstaller(Signed(testing::NsClientSetupPayload("0.5.2.35")));
  }

  testing::SimMachine& machine() { return f_.machine(); }
  testing::RealPowerShell& shell() { return shell_; }
  BackendFixture& fixture() { return f_; }
  std::string server(const std::string& path) { return f_.server().Url("backend.orvak.test") + path; }

  void SetConfig(const std::string& uri, const std::string& version) {
    f_.server().SetReply(kConfPath, Reply{.content_type = "application/json",
                                          .body = json::Encode(json::Value{{"data", {{"download_uri", uri},
                                                                                     {"latest_version", version},
                                                                                     {"versions_hash", ""}}}})});
  }
  std::string Signed(const std::string& payload) { return testing::SignImage(testing::MinimalPeImage(payload), f_.ca()); }
  void ServeInstaller(const std::string& image) {
    f_.server().SetReply(kInstallerPath, Reply{.content_type = "application/octet-stream", .body = image});
  }

  backend::SubmoduleResult Run() {
    Mark();
    auto results = RunModules({{"nsclient", "", server(kConfPath)}}, kState, {.registry = &registry_});
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? backend::SubmoduleResult{} : results[0];
  }
  void Mark() {
    commands_before_ = shell_.Commands().size();
    waits_before_ = f_.waits().size();
    config_requests_before_ = ConfigRequests();
  }
  std::vector<std::string> Commands() {
    auto all = shell_.Commands();
    return {all.begin() + static_cast<long>(commands_before_), all.end()};
  }
  std::vector<std::chrono::milliseconds> Waits() {
    auto all = f_.waits();
    return {all.begin() + static_cast<long>(waits_before_), all.end()};
  }
  size_t ConfigRequests() { return f_.server().RequestsTo(kConfPath).size(); }
  size_t NewConfigRequests() { return ConfigRequests() - config_requests_before_; }

  // The old utility package is exactly as it was.
  void ExpectOldPackageUntouched() {
    EXPECT_EQ(machine().ReadFile(kHelperFile), "old");
    EXPECT_EQ(machine().ReadFile(kOldIni), "old");
    EXPECT_EQ(testing::MachineRecords(machine(), "processes.json"), json::Value::array({kHelperProcess}));
    EXPECT_TRUE(NoDownloadLeft(machine()));
  }

 private:
  BackendFixture f_;
  testing::RealPowerShell shell_;
  Registry registry_;
  size_t commands_before_ = 0;
  size_t waits_before_ = 0;
  size_t config_requests_before_ = 0;
};

TEST(NsClient, AbsentThenInstalledThenAnswering) {
  NsClientMachine m;
  ModuleLogCapture log(NSClientLogger());

  auto r = m.Run();
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kVersionQuery, kStopCommand, MatchesRegex(kInstall)));
  EXPECT_EQ(m.NewConfigRequests(), 1u);
  EXPECT_TRUE(m.machine().Exists(kExecutable));
  EXPECT_TRUE(NoDownloadLeft(m.machine()));
  EXPECT_FALSE(m.machine().Exists(kHelperFile));  // the whole utility tree went
  EXPECT_FALSE(m.machine().Exists(kOldIni));
  EXPECT_EQ(testing::MachineRecords(m.machine(), "processes.json"), json::Value::array());
  EXPECT_THAT(m.Waits(), ElementsAre(std::chrono::seconds(30)));
  EXPECT_THAT(log.Messages(),
              ElementsAre("info: Performing a fresh installation", "info: NSClient download starting",
                          "info: Downloading from " + m.server("/tools/nsclient/orvakutils-64bit.exe"),
                          MatchesRegex("info: " + kInstaller), "info: NSClient download completed",
                          "info: Removing folder C:\\orvakutils\\nsclient",
                          "info: tightened " + m.machine().Path("C:/orvakutils").string() + ": others could use it",
                          "info: NSClient installation completed"));
  // The folder the service runs from, as the installer left it open to others, closed to them.
  EXPECT_EQ(std::filesystem::status(m.machine().Path("C:/orvakutils")).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Installed: the version is read and nothing else happens.
  r = m.Run();
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kVersionQuery));
  EXPECT_EQ(m.NewConfigRequests(), 0u);
  EXPECT_EQ(log.Messages().back(), "info: NSClient current converted version is: 0.5.2+a35");

  // Never removed.
  auto u = RunUninstallModules({{"nsclient", "Module disabled", ""}}, kState);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].ExitCode, 0);
  EXPECT_TRUE(m.machine().Exists(kExecutable));
  EXPECT_EQ(log.Messages().back(), "info: Uninstall skipped");
}

// Every way the installation can fail before the installer is in hand leaves the old
// package and its processes alone.
TEST(NsClient, NothingIsStoppedOrDeletedBeforeAVerifiedInstaller) {
  struct Case {
    std::string name;
    std::function<void(NsClientMachine&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"presence 404", [](NsClientMachine& m) { m.SetConfig(m.server("/tools/missing-{{arch}}.exe"), "0.5.2.35"); },
       "error check presence of chk. HTTP status code is: 404 from url:"},
      {"refused signature",
       [](NsClientMachine& m) { m.ServeInstaller(testing::TamperImage(m.Signed(testing::NsClientSetupPayload("1")))); },
       "signature of "},
      {"architecture without a digit",
       [](NsClientMachine& m) {
         testing::SetMachineRecords(m.machine(), "environment.json", json::Value{{"TEMP", kTemp}, {"OSArchitecture", "ARM"}});
       },
       "no architecture number in "},
      {"latest version outside the allowed set",
       [](NsClientMachine& m) { m.SetConfig(m.server("/tools/nsclient/orvakutils-{{arch}}.exe"), "1';calc'"); },
       "latest version \"1';calc'\" holds characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsClientMachine m;
    c.arrange(m);
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_THAT(r.ErrMessage, StartsWith(c.error_start));
    EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kVersionQuery));
    m.ExpectOldPackageUntouched();
  }
}

TEST(NsClient, ASlowVersionQueryWithTheExecutablePresentChangesNothing) {
  NsClientMachine m;
  m.machine().WriteFile(kExecutable, testing::MinimalPeImage("orvak-image:nscp 0.5.2.35\n"));
  m.Mark();
  Timing timing = RoomyTiming();
  timing.version_query = std::chrono::milliseconds(0);
  auto r = NsClientInit(m.server(kConfPath), kState, timing);
  AwaitAbandonedShells();
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "NSClient version query timed out while C:\\orvakutils\\nsclient\\nscp.exe exists");
  EXPECT_EQ(m.NewConfigRequests(), 0u);
  m.ExpectOldPackageUntouched();
  EXPECT_TRUE(m.machine().Exists(kExecutable));
}

TEST(NsClient, EarlyOutcomes) {
  struct Case {
    std::string name;
    std::function<void(NsClientMachine&)> arrange;
    int64_t code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"architecture query fails",
       // Newer Windows ship without wmic.
       [](NsClientMachine& m) { std::filesystem::remove(m.machine().MachineDir() / "bin" / "wmic"); }, 4, ""},
      {"no mutual-TLS client",
       [](NsClientMachine& m) { std::filesystem::remove(m.machine().Path("C:/ProgramData/OrvakAgent/agent.key")); }, 5,
       ""},
      {"no configuration reply",
       [](NsClientMachine& m) { m.fixture().server().SetReply(kConfPath, Reply{.drop_connection = true}); }, 6, ""},
      {"configuration status 500",
       [](NsClientMachine& m) { m.fixture().server().SetReply(kConfPath, Reply{.status = 500, .body = "down"}); }, 7,
       ""},
      // A comma and a space clean to a point and a space, which is no version.
      {"unreadable version",
       [](NsClientMachine& m) {
         m.machine().WriteFile(kExecutable,
                               testing::MinimalPeImage("orvak-image:nscp 0.5.2.35\norvak-file-version:0, 5, 2, 35\n"));
       },
       9,
       "can't parse version 0, 5, 2, 35\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsClientMachine m;
    c.arrange(m);
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.ErrMessage, c.error);
    m.ExpectOldPackageUntouched();
  }
}

TEST(InstallerFetch, ArchitectureNumberAndUrl) {
  struct Case {
    std::string arch;
    std::optional<std::string> number;
    std::string url;
  } cases[] = {
      {"OSArchitecture\r\n32-bit\r\n", "32", "https://x/a-32bit/b-32bit.exe"},
      {"OSArchitecture\r\n64-bit\r\n", "64", "https://x/a-64bit/b-64bit.exe"},
      {"x86 320", "86", "https://x/a-64bit/b-64bit.exe"},  // only the first run counts
      {"ARM", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    auto number = FirstNumber(c.arch);
    EXPECT_EQ(number, c.number);
    if (number) {
      EXPECT_EQ(ArchitectureUrl("https://x/a-{{arch}}/b-{{arch}}.exe", *number), c.url);
    }
  }
  EXPECT_EQ(ArchitectureUrl("https://x/fixed.exe", "32"), "https://x/fixed.exe");
}

// Failures once the verified installer is in hand: the installer is removed whichever way the
// installation ends, and the failure reaches the report as code 1 with its text.
TEST(NsClient, FailuresWithTheInstallerInHand) {
  const auto install = MatchesRegex(kInstall);
  struct Case {
    std::string name;
    std::function<void(NsClientMachine&)> arrange;
    std::vector<::testing::Matcher<std::string>> commands;
    std::vector<::testing::Matcher<std::string>> error;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"a process that cannot be stopped",
       [](NsClientMachine& m) {
         testing::SetMachineRecords(m.machine(), "processes.json",
                                    json::Value::array({{{"Name", "orvakutils-helper.exe"}, {"ProcessId", 77},
                                                         {"AccessDenied", true}}}));
       },
       {kArchitectureQuery, kVersionQuery, kStopCommand},
       // Windows PowerShell's error record runs to several lines (its position, category and
       // id), so the report's 510 bytes end before the command that closes the text.
       {StartsWith("error stopping old orvakutils process - Stop-Process : Cannot stop process \"orvakutils-helper (77)\""),
        HasSubstr("Access is denied")},
       {}},
      {"an installer that fails",
       [](NsClientMachine& m) { m.ServeInstaller(m.Signed(testing::NsClientSetupPayload("0.5.2.35", true))); },
       {kArchitectureQuery, kVersionQuery, kStopCommand, install},
       {HasSubstr("error 1603"), MatchesRegex(".*: " + kInstall)},
       {std::chrono::seconds(30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NsClientMachine m;
    c.arrange(m);
    ModuleLogCapture log(NSClientLogger());
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_THAT(r.ErrMessage, ::testing::AllOfArray(c.error));
    EXPECT_LE(r.ErrMessage.size(), backend::kReportErrorBytes);
    EXPECT_THAT(m.Commands(), ::testing::ElementsAreArray(c.commands));
    EXPECT_EQ(m.Waits(), c.waits);
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
    EXPECT_FALSE(m.machine().Exists(kExecutable));
    EXPECT_EQ(log.Messages().back(), "info: NSClient installation completed");
  }
}

// What another account can try on the installer: a file or link at the name it once had in
// the temporary folder is never run nor written through; the installer swapped for another
// file after its check, or rewritten in place, is refused before it runs.
TEST(NsClient, AnInstallerOthersCouldReachNeverRuns) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "swapped");
    NsClientMachine m;
    PlantedLink planted(m.machine(), std::string(kTemp) + "\\orvakutils_0.5.2.35_64bit.exe");
    SwapAfterCheck swap(m.machine(), in_place);
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_THAT(r.ErrMessage, HasSubstr(in_place ? "changed after it was checked" : "is no longer the file that was checked"));
    EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kVersionQuery, kStopCommand));
    EXPECT_FALSE(m.machine().Exists(kExecutable));
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
    EXPECT_EQ(planted.OutsideText(), PlantedLink::kOutsideText);
  }
}

// A version query that runs out of time on a machine without the agent's executable is no
// sign of a working agent: the installation goes ahead.
TEST(NsClient, ATimedOutVersionQueryWithoutTheExecutableInstalls) {
  NsClientMachine m;
  m.Mark();
  Timing timing = RoomyTiming();
  timing.version_query = std::chrono::milliseconds(0);
  auto r = NsClientInit(m.server(kConfPath), kState, timing);
  AwaitAbandonedShells();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(m.NewConfigRequests(), 1u);
  EXPECT_TRUE(m.machine().Exists(kExecutable));
  EXPECT_TRUE(NoDownloadLeft(m.machine()));
}

}  // namespace
}  // namespace orvak::modules
