#include "modules/vab/vab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/wait.h"
#include "modules/runner.h"
#include "tests/modules/held_downloads.h"
#include "tests/modules/module_log_capture.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/real_powershell.h"

namespace orvak::modules {
namespace {

using namespace vab;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::BackendFixture;
using testing::Reply;

const core::AgentState kState{"m-1", true, "pc", "production"};
constexpr char kConfPath[] = "/modules/vab/";
constexpr char kPackagePath[] = "/tools/qex/qexsetup-64bit.msi";
constexpr char kTemp[] = "C:\\Users\\Jo O'Doe\\AppData\\Local\\Temp";
// Where the module puts the package, and its msiexec command.
const std::string kPackage = std::string(kTemp) + "\\qexsetup_3.1_64bit.exe";
const std::string kMsiCommand =
    "Start-Process \"msiexec\" -ArgumentList '/i \"C:\\Users\\Jo O''Doe\\AppData\\Local\\Temp\\qexsetup_3.1_64bit.exe\"' -Wait";
// The package itself goes to a fresh name in the private downloads folder.
const std::string kHeldPackage = HeldDownloadPattern(R"(qexsetup_3\.1_64bit-)", R"(\.exe)");
const std::string kHeldMsi = "Start-Process \"msiexec\" -ArgumentList '/i \"" + kHeldPackage + "\"' -Wait";
constexpr char kExecutable[] = "C:\\QEXData\\QEXClientService\\QEXClient.exe";
// Values that a template would have read as group references, and XML specials.
constexpr char kIdrs[] = "a$1&<b$$";
constexpr char kConsole[] = "https://console.example.test/ws?x=1&y=\"2\"";

// A set-up script line that this machine's command interpreter does not know.
constexpr char kUnknownCommand[] = "@echo off\r\nwuauclt /resetauthorization\r\n";
const std::string kClientXmlText = "<?xml version=\"1.0\"?>\r\n<Client>\r\n  <IDRS>old</IDRS>\r\n</Client>\r\n";
const std::string kClientConfigText =
    "<configuration>\r\n  <appSettings>\r\n    <add key=\"PATH_QEXCONSOLEWS\" value=\"http://old\"/>\r\n"
    "  </appSettings>\r\n</configuration>\r\n";

// The module with the time-outs of its PowerShell commands long enough for PowerShell's own
// start on a loaded test machine (seconds, where the version query allows three); its waits
// stay as they are.
Timing RoomyTiming() {
  Timing timing;
  for (auto* limit : {&timing.architecture_query, &timing.service_query, &timing.version_query, &timing.msi,
                      &timing.script1, &timing.script2, &timing.script3, &timing.script4, &timing.start_mode}) {
    *limit = std::chrono::seconds(120);
  }
  return timing;
}

class RoomyVab : public VabModule {
 public:
  ModuleResult ModuleInit(SubmoduleConfig config) override {
    return VabInit(config.ModuleConfigURL, config.AgentState, RoomyTiming());
  }
};

// A machine with an agent certificate, its tools and shell, the client's data folder as its
// package lays it out, and a backend that serves the configuration and the signed package.
class VabMachine {
 public:
  // kPrepared: the data folder is there already; the package only registers a product.
  // kFromPackage: the client's own package lays out everything and registers its service.
  enum Kind { kPrepared, kFromPackage };
  explicit VabMachine(Kind kind = kPrepared) : shell_(f_.machine()) {
    registry_.Register(VabModule::kName, [] { return std::make_shared<RoomyVab>(); });
    f_.InstallAgentCertificate("00042");
    testing::InstallMachineTools(f_.machine());
    testing::SetMachineRecords(f_.machine(), "environment.json", json::Value{{"TEMP", kTemp}});
    SetConfig(server("/tools/qex/qexsetup-{{arch}}.msi"), "3.1");
    if (kind == kFromPackage) {
      ServePackage(Signed(testing::QexClientPackagePayload("3.1.0.7")));
      return;
    }
    machine().WriteFile(kClientXml, kClientXmlText);
    machine().WriteFile(kClientConfig, kClientConfigText);
    machine().WriteFile("C:\\QEXData\\INSTALL_PSWindowsUpdate.bat", "echo updates\r\n");
    machine().WriteFile("C:\\QEXData\\SetWSUS.reg", "Windows Registry Editor Version 5.00\r\n");
    machine().WriteFile(kResetScript, "echo reset\r\npause\r\n");
    machine().WriteFile(kServiceScript, "sc create QEXClientService\r\npause\r\necho pauser\r\n");
    ServePackage(Signed(testing::MsiPackagePayload("QEX-Client", "3.1")));
  }

  testing::SimMachine& machine() { return f_.machine(); }
  testing::RealPowerShell& shell() { return shell_; }
  BackendFixture& fixture() { return f_; }
  std::string server(const std::string& path) { return f_.server().Url("backend.orvak.test") + path; }

  void SetConfig(const std::string& uri, const std::string& version) {
    json::Value data = {{"IDRS", kIdrs}, {"download_uri", uri}, {"latest_version", version}, {"value", kConsole}};
    f_.server().SetReply(kConfPath, Reply{.content_type = "application/json",
                                          .body = json::Encode(json::Value{{"data", data}})});
  }
  std::string Signed(const std::string& payload) { return testing::SignImage(testing::MinimalPeImage(payload), f_.ca()); }
  void ServePackage(const std::string& image) {
    f_.server().SetReply(kPackagePath, Reply{.content_type = "application/octet-stream", .body = image});
  }
  // The client's service as the service manager has it (none when `state` is empty).
  void SetService(const std::string& state) {
    json::Value services = json::Value::array();
    if (!state.empty()) services.push_back({{"Name", "QEXClientService"}, {"State", state}, {"StartMode", "Auto"}});
    testing::SetMachineRecords(machine(), "services.json", services);
  }
  // Takes a tool out of the machine, as a Windows without it (or that refuses it) is.
  void RemoveTool(const std::string& name) { std::filesystem::remove(machine().MachineDir() / "bin" / name); }

  backend::SubmoduleResult Run() {
    commands_before_ = shell_.Commands().size();
    waits_before_ = f_.waits().size();
    auto results = RunModules({{"vab", "", server(kConfPath)}}, kState, {.registry = &registry_});
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? backend::SubmoduleResult{} : results[0];
  }
  std::vector<std::string> Commands() {
    auto all = shell_.Commands();
    return {all.begin() + static_cast<long>(commands_before_), all.end()};
  }
  std::vector<std::chrono::milliseconds> Waits() {
    auto all = f_.waits();
    return {all.begin() + static_cast<long>(waits_before_), all.end()};
  }
  // The batch files that the machine's command interpreter ran, in order.
  std::vector<std::string> Batches() {
    std::vector<std::string> batches;
    for (const auto& call : testing::ToolCalls(machine())) {
      if (call.tool == "cmd" && call.args.size() == 2) batches.push_back(call.args[1]);
    }
    return batches;
  }

 private:
  BackendFixture f_;
  testing::RealPowerShell shell_;
  Registry registry_;
  size_t commands_before_ = 0;
  size_t waits_before_ = 0;
};

void Remove(VabMachine& m, const std::string& windows_path) { std::filesystem::remove(m.machine().Path(windows_path)); }

TEST(Vab, FreshInstallationThenInstalled) {
  VabMachine m;
  ModuleLogCapture log(VabLogger());

  auto r = m.Run();
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.ErrMessage, "fresh installation performed");
  const std::string msi = kMsiCommand;
  EXPECT_EQ(MsiCommand(kPackage), msi);
  EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kServiceQuery, kVersionQuery, MatchesRegex(kHeldMsi),
                                        kScript1, kScript2, kScript3, kScript4, kStartModeCommand));
  EXPECT_EQ(testing::InstalledProducts(m.machine())[0].value("Name", ""), "QEX-Client");
  EXPECT_TRUE(NoDownloadLeft(m.machine()));
  EXPECT_THAT(m.Waits(), ElementsAre(std::chrono::seconds(10), std::chrono::seconds(5)));
  // The values as they are, escaped: both files stay well-formed.
  EXPECT_EQ(m.machine().ReadFile(kClientXml),
            "<?xml version=\"1.0\"?>\r\n<Client>\r\n  <IDRS>a$1&amp;&lt;b$$</IDRS>\r\n</Client>\r\n");
  EXPECT_EQ(m.machine().ReadFile(kClientConfig),
            "<configuration>\r\n  <appSettings>\r\n    <add key=\"PATH_QEXCONSOLEWS\" "
            "value=\"https://console.example.test/ws?x=1&amp;y=&quot;2&quot;\"/>\r\n  </appSettings>\r\n"
            "</configuration>\r\n");
  EXPECT_EQ(m.machine().ReadFile(kResetScript), "echo reset\r\n\r\n");
  EXPECT_EQ(m.machine().ReadFile(kServiceScript), "sc create QEXClientService\r\n\r\necho r\r\n");
  EXPECT_THAT(log.Messages(), Contains(std::string("info: Configuring post installation params... idrs:") + kIdrs +
                                       " qexconsole:" + kConsole));
  EXPECT_EQ(log.Messages().back(), "info: QEX Client installation completed");

  // The service script registered the service, and the start-mode command made it start with
  // Windows.
  auto services = testing::MachineRecords(m.machine(), "services.json");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].value("Name", ""), "QEXClientService");
  EXPECT_EQ(services[0].value("StartMode", ""), "Auto");

  // The service exists and the client answers: nothing more to do.
  m.machine().WriteFile(kExecutable, testing::MinimalPeImage("orvak-image:qex 3.1.0.7\n"));
  r = m.Run();
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kServiceQuery, kVersionQuery));
  EXPECT_EQ(log.Messages().back(), "info: VAB QEX Client current converted version is: 3.1.0.7");

  // Either alone is not enough: the run goes for a fresh installation, which stops here at its
  // configuration (refused: code 7).
  m.fixture().server().SetReply(kConfPath, Reply{.status = 503});
  m.SetService("");
  EXPECT_EQ(m.Run().ExitCode, 7);
  m.SetService("Running");
  Remove(m, kExecutable);
  EXPECT_EQ(m.Run().ExitCode, 7);

  auto u = RunUninstallModules({{"vab", "Module disabled", ""}}, kState);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].ExitCode, 0);
}

// The client's own package on the simulated machine: it lays out the data folder and registers
// the service, the set-up scripts start it once their "pause" is gone, and the next run finds
// the client answering. The module never removes it.
TEST(Vab, InstallsItsPackageAndFindsTheClientOnTheNextRun) {
  VabMachine m(VabMachine::kFromPackage);
  ModuleLogCapture log(VabLogger());
  auto r = m.Run();
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.ErrMessage, "fresh installation performed");
  auto services = testing::MachineRecords(m.machine(), "services.json");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].value("Name", ""), "QEXClientService");
  EXPECT_EQ(services[0].value("State", ""), "Running");
  EXPECT_EQ(services[0].value("StartMode", ""), "Auto");
  EXPECT_THAT(m.machine().ReadFile(kClientXml), ::testing::HasSubstr("<IDRS>a$1&amp;&lt;b$$</IDRS>"));
  EXPECT_THAT(m.machine().ReadFile(kClientConfig),
              ::testing::HasSubstr("value=\"https://console.example.test/ws?x=1&amp;y=&quot;2&quot;\"/>"));
  for (const char* script : {kResetScript, kServiceScript}) {
    EXPECT_EQ(m.machine().ReadFile(script).find("pause"), std::string::npos) << script;
  }
  EXPECT_THAT(m.Batches(), ElementsAre("C:\\QEXData\\INSTALL_PSWindowsUpdate.bat", "C:\\QEXData\\Reset WSUS Authorization.bat",
                                   "C:\\QEXData\\QEXClientService\\QEXClientService_INSTALL.bat"));

  r = m.Run();
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kServiceQuery, kVersionQuery));
  EXPECT_EQ(log.Messages().back(), "info: VAB QEX Client current converted version is: 3.1.0.7");

  EXPECT_EQ(RunUninstallModules({{"vab", "Module disabled", ""}}, kState).at(0).ExitCode, 0);
  EXPECT_EQ(testing::MachineRecords(m.machine(), "services.json").size(), 1u);
  EXPECT_TRUE(m.machine().Exists(kExecutable));
}

// A run that fails at a step before the installation returns that step's code.
TEST(Vab, EachFailingStepHasItsCode) {
  struct Case {
    int64_t code;
    std::function<void(VabMachine&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      // Newer Windows ship without wmic.
      {4, [](VabMachine& m) { m.RemoveTool("wmic"); }, ""},
      {5, [](VabMachine& m) { Remove(m, "C:/ProgramData/OrvakAgent/agent.key"); }, ""},
      {6, [](VabMachine& m) { m.fixture().server().SetReply(kConfPath, Reply{.drop_connection = true}); }, ""},
      {7, [](VabMachine& m) { m.fixture().server().SetReply(kConfPath, Reply{.status = 503}); }, ""},
      {9,
       [](VabMachine& m) {
         m.shell().FailCommand("Get-Service", "Cannot open Service Control Manager on computer '.'. This operation "
                                              "might require other privileges.");
       },
       ""},
      {10,
       [](VabMachine& m) {
         m.fixture().server().SetReply(kPackagePath, Reply{.drop_connection = true});
       },
       "http head error downloading module from url:"},
      {11, [](VabMachine& m) { m.SetConfig(m.server("/tools/none-{{arch}}.msi"), "3.1"); },
       "error check presence of chk. HTTP status code is: 404 from url:"},
      // A name longer than any file name can be.
      {12, [](VabMachine& m) { m.SetConfig(m.server("/tools/qex/qexsetup-{{arch}}.msi"), std::string(300, 'v')); },
       "create "},
      {13, [](VabMachine& m) { m.ServePackage(testing::TamperImage(m.Signed(testing::MsiPackagePayload("Q", "1")))); },
       "signature of "},
      {13, [](VabMachine& m) { m.SetConfig(m.server("/tools/qex/qexsetup-{{arch}}.msi"), "3.1 -x"); }, "latest version"},
      {13,
       [](VabMachine& m) {
         testing::SetMachineRecords(m.machine(), "environment.json",
                                    json::Value{{"TEMP", kTemp}, {"OSArchitecture", "ARM"}});
       },
       "no architecture number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VabMachine m;
    c.arrange(m);
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_THAT(r.ErrMessage, StartsWith(c.error_start));
    // Nothing is installed before the package is verified.
    EXPECT_EQ(testing::InstalledProducts(m.machine()), json::Value::array());
    EXPECT_EQ(m.machine().ReadFile(kClientXml), kClientXmlText);
  }
}

// The installation's own steps, from the verified package on (the module's run ahead of them is
// shown above): each failing step has its code; script 3 alone does not stop it.
TEST(Vab, EachFailingInstallationStepHasItsCode) {
  struct Case {
    int64_t code;
    std::function<void(VabMachine&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      // Windows Installer cannot be started.
      {14, [](VabMachine& m) { m.RemoveTool("msiexec"); },
       "failed to execute run installation with msi  "},
      {15, [](VabMachine& m) { Remove(m, kClientXml); }, "failed to edit config"},
      // Scripts that call what this machine lacks; regedit without its file; sc taken away.
      {16, [](VabMachine& m) { m.machine().WriteFile("C:\\QEXData\\INSTALL_PSWindowsUpdate.bat", kUnknownCommand); },
       std::string("failed to execute ") + kScript1 + "  "},
      {17, [](VabMachine& m) { Remove(m, "C:\\QEXData\\SetWSUS.reg"); },
       std::string("failed to execute ") + kScript2 + "  "},
      {18, [](VabMachine& m) { Remove(m, kResetScript); }, "failed to edit script"},
      {19, [](VabMachine& m) { Remove(m, kServiceScript); }, "failed to edit script"},
      {20, [](VabMachine& m) { m.machine().WriteFile(kServiceScript, kUnknownCommand); },
       std::string("failed to execute ") + kScript4 + "  "},
      {21, [](VabMachine& m) { m.RemoveTool("sc"); },
       std::string("failed to execute ") + kStartModeCommand + "  "},
      {0, [](VabMachine& m) { m.machine().WriteFile(kResetScript, kUnknownCommand); }, "fresh installation performed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VabMachine m;
    c.arrange(m);
    ModuleLogCapture log(VabLogger());
    auto r = DoFreshInstallation("OSArchitecture  \r\n64-bit          \r\n", kIdrs,
                                 m.server("/tools/qex/qexsetup-{{arch}}.msi"), "3.1", kConsole, RoomyTiming());
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_THAT(r.error ? r.error->text() : "", StartsWith(c.error_start));
    // Each failure is logged, script 3's too.
    EXPECT_THAT(log.Messages(), Contains(StartsWith("error: ")));
  }
}

TEST(Vab, APackageThatCannotBeDeletedAtTheEndHasItsCode) {
  VabMachine m;
  const auto downloads = m.machine().Path(kDownloadsFolder);
  // During the wait before the clean-up the downloads folder becomes a link to itself,
  // which no path below it can pass.
  Sleeper previous = SetSleeper([&](std::chrono::milliseconds wait) {
    if (wait != std::chrono::seconds(5)) return;
    std::filesystem::rename(downloads, downloads.string() + ".aside");
    std::filesystem::create_directory_symlink(downloads.filename(), downloads);
  });
  auto r = m.Run();
  SetSleeper(previous);
  std::filesystem::remove(downloads);
  std::filesystem::rename(downloads.string() + ".aside", downloads);
  EXPECT_EQ(r.ExitCode, 22);
  EXPECT_THAT(r.ErrMessage, MatchesRegex("cannot delete " + kHeldPackage + ": .*"));
  EXPECT_FALSE(NoDownloadLeft(m.machine()));
}

TEST(Vab, EditConfLeavesAFileWithoutAMatchAsItWas) {
  VabMachine m;
  m.machine().WriteFile(kClientXml, "<Client/>\r\n");
  EXPECT_EQ(EditConf(kClientXml, "<IDRS>(.*?)</IDRS>", "<IDRS>x</IDRS>"), std::nullopt);
  EXPECT_EQ(m.machine().ReadFile(kClientXml), "<Client/>\r\n");
}

// The whole module log of an installation whose set-up script fails, in order. The client's
// package lays out its scripts; during the wait after the package, one of them is replaced by
// a script with a command this machine does not have. A failing script's error follows its
// output line; only script 3's comes before it, and only script 3's failure lets the
// installation go on.
TEST(Vab, TheModuleLogOfAFailingScript) {
  struct Case {
    std::string name;
    std::string script_file;
    std::string script;
    const char* command;
    int64_t code;
    // The records after the configuration's; "ERROR" stands for the failure.
    std::vector<std::string> tail;
  };
  const std::string out = "info: script output: ";
  const std::vector<Case> cases = {
      {"script 1", "C:\\QEXData\\INSTALL_PSWindowsUpdate.bat", "@echo off\r\nInstall-Module PSWindowsUpdate\r\n",
       kScript1, 16, {std::string("info: Executing: ") + kScript1, out, "ERROR"}},
      {"script 3", kResetScript, "@echo off\r\nwuauclt /resetauthorization\r\npause\r\n", kScript3, 1,
       {std::string("info: Executing: ") + kScript1, out, std::string("info: Executing: ") + kScript2, out,
        std::string("info: Executing: ") + kScript3, "ERROR", out, std::string("info: Executing: ") + kScript4, out,
        std::string("info: Executing: ") + kStartModeCommand, out}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VabMachine m(VabMachine::kFromPackage);
    Sleeper previous = SetSleeper([&](std::chrono::milliseconds wait) {
      if (wait == std::chrono::seconds(10)) m.machine().WriteFile(c.script_file, c.script);
      previous(wait);
    });
    ModuleLogCapture log(VabLogger());
    auto r = m.Run();
    SetSleeper(previous);
    EXPECT_EQ(r.ExitCode, c.code);

    std::vector<::testing::Matcher<std::string>> expected = {
        "info: Performing a fresh installation",
        "info: QEX Client download starting",
        "info: Downloading from " + m.server(kPackagePath),
        MatchesRegex("info: " + kHeldPackage),
        "info: VAB download completed",
        "info: Running msi install",
        "info: msi install output: ",
        "info: msi installation completed",
        // The installer's folder is closed to other accounts before its scripts run.
        ::testing::AllOf(StartsWith("info: tightened "), ::testing::EndsWith("QEXData: others could use it")),
        std::string("info: Configuring post installation params... idrs:") + kIdrs + " qexconsole:" + kConsole,
    };
    for (const auto& line : c.tail) {
      if (line == "ERROR") {
        expected.push_back(::testing::AllOf(StartsWith("error: "), HasSubstr("not recognized"),
                                            ::testing::EndsWith(std::string(": ") + c.command)));
      } else if (line == out) {
        expected.push_back(StartsWith(out));  // whatever the script printed
      } else {
        expected.push_back(line);
      }
    }
    expected.push_back("info: QEX Client installation completed");
    EXPECT_THAT(log.Messages(), ::testing::ElementsAreArray(expected));
  }
}

// What another account can try on the package: a file or link at the name it once had in the
// temporary folder is never installed nor written through; the package swapped for another
// file after its check, or rewritten in place, is refused before Windows Installer sees it.
TEST(Vab, APackageOthersCouldReachIsNeverInstalled) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "swapped");
    VabMachine m;
    PlantedLink planted(m.machine(), kPackage);
    SwapAfterCheck swap(m.machine(), in_place);
    auto r = m.Run();
    EXPECT_EQ(r.ExitCode, 13);
    EXPECT_THAT(r.ErrMessage, HasSubstr(in_place ? "changed after it was checked" : "is no longer the file that was checked"));
    EXPECT_THAT(m.Commands(), ElementsAre(kArchitectureQuery, kServiceQuery, kVersionQuery));
    EXPECT_EQ(testing::InstalledProducts(m.machine()), json::Value::array());
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
    EXPECT_EQ(planted.OutsideText(), PlantedLink::kOutsideText);
  }
}

}  // namespace
}  // namespace orvak::modules
