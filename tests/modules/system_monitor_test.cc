/*
 * Tests the system-monitor module end to end on a simulated machine. SysmonMachine wraps a
 * BackendFixture whose loopback server serves the module configuration and, when asked, a signed
 * sysmon64 build. It runs the module through RunModules or RunUninstallModules and reads back
 * which sysmon64 commands ran, which images the PE loader started and the state kept in the
 * machine's sysmon.json record. The tests walk a lifecycle of install, no change, reload, version
 * restore and uninstall. They also check foreign configurations, refused downloads, failures
 * before and during commands, UTF-16 dumps and a build changed after its check, each by exit code
 * and message.
 */
#include "modules/system_monitor/system_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "base/digest.h"
#include "modules/registry.h"
#include "modules/runner.h"
#include "platform/program_search.h"
#include "tests/modules/held_downloads.h"
#include "tests/modules/module_log_capture.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"

namespace orvak::modules {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BackendFixture;
using testing::Reply;

const core::AgentState kState{"m-1", true, "pc", "production"};
constexpr char kConfPath[] = "/modules/system-monitor/";
const std::string kConfigPath = kSysmonConfigFile;
// The exact command lines the tool log records; install and reload both name the module's own
// configuration file.
const std::string kDump = "sysmon64 -c";
const std::string kInstall = "sysmon64 -accepteula -i " + kConfigPath;
const std::string kReload = "sysmon64 -c " + kConfigPath;
const std::string kUninstall = "sysmon64 -u";

// Wraps one filtering rule in a minimal configuration document. Changing the rule changes its
// SHA-256, which is what tells the module a new configuration has arrived.
std::string Xml(const std::string& rule) {
  return "<Sysmon schemaversion=\"4.83\">\n  <EventFiltering>\n    " + rule + "\n  </EventFiltering>\n</Sysmon>\n";
}

// A machine with an agent certificate, the machine's tools and a backend that serves the
// module's configuration and, as package repository, a Sysmon build.
class SysmonMachine {
 public:
  // Installs an agent certificate with id 00042, later expected as machine_id on every log record.
  // It also puts the tools in place, points the global repository settings at the loopback server
  // and serves a default configuration. No build is served until Serve is called.
  SysmonMachine() {
    f_.InstallAgentCertificate("00042");
    testing::InstallMachineTools(f_.machine());
    auto settings = core::GetSettings();
    settings.repository_base_url = f_.server().Url("backend.orvak.test");
    settings.repository_short_name = "repo";
    core::SetSettings(settings);
    SetConfig(Xml("<ProcessCreate onmatch=\"exclude\"/>"));
  }

  testing::SimMachine& machine() { return f_.machine(); }
  BackendFixture& fixture() { return f_; }

  void SetConfig(const std::string& xml) {
    // Keeps the XML so tests can compare the written file and its hash; the server returns it
    // wrapped as JSON at kConfPath.
    xml_ = xml;
    f_.server().SetReply(kConfPath, Reply{.content_type = "application/json",
                                          .body = json::Encode(testing::SysmonConfigDocument(xml))});
  }
  const std::string& xml() const { return xml_; }
  void Serve(const std::string& image) {
    f_.server().SetReply(kSysmonRepositoryPath, Reply{.content_type = "application/octet-stream", .body = image});
  }
  // A minimal PE image carrying the version, signed by the fixture's CA so the module's signature
  // check accepts it.
  std::string SignedSysmon(const std::string& version) {
    return testing::SignImage(testing::MinimalPeImage(testing::SysmonImagePayload(version)), f_.ca());
  }

  backend::SubmoduleResult Run(bool enabled) {
    // Clearing first makes Calls and Images cover this run only.
    testing::ClearToolCalls(machine());
    auto url = f_.server().Url("backend.orvak.test") + kConfPath;
    std::vector<backend::SubmoduleResult> results;
    // Enabled runs pass the config URL; disabled runs pass an empty URL with description "Module
    // disabled".
    if (enabled) {
      results = RunModules({{"system-monitor", "", url}}, kState);
    } else {
      results = RunUninstallModules({{"system-monitor", "Module disabled", ""}}, kState);
    }
    EXPECT_EQ(results.size(), 1u);
    // Falls back to a default result when the runner gave none, after the size expectation has
    // already failed.
    return results.empty() ? backend::SubmoduleResult{} : results[0];
  }
  std::vector<std::string> Calls() { return testing::ToolCallLines(machine()); }
  // The images the PE loader started, in order.
  std::vector<std::string> Images() {
    std::vector<std::string> images;
    for (const auto& call : testing::ToolCalls(machine())) {
      if (call.tool == "pe-loader") images.push_back(call.image);
    }
    return images;
  }
  // The simulated driver state that the sysmon64 tool reads and updates.
  json::Value Sysmon() { return testing::MachineRecords(machine(), "sysmon.json"); }
  bool Exists(const std::string& windows_path) { return machine().Exists(windows_path); }
  std::string Read(const std::string& windows_path) { return machine().ReadFile(windows_path); }

 private:
  BackendFixture f_;
  std::string xml_;
};

TEST(SystemMonitor, OneMachineThroughItsLifecycle) {
  SysmonMachine m;
  const std::string v13 = m.SignedSysmon("13.33");
  const std::string v14 = m.SignedSysmon("14.0");
  m.Serve(v13);
  ModuleLogCapture log(SystemMonitorLogger());

  // Absent: nothing on the search path, so no dump; downloaded, verified, installed.
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), std::vector<std::string>{kInstall});
  EXPECT_EQ(m.Images(), std::vector<std::string>{"sysmon64 13.33"});
  EXPECT_EQ(m.Read(kSysmonExecutable), v13);
  EXPECT_TRUE(NoDownloadLeft(m.machine()));
  EXPECT_EQ(m.Read(kSysmonConfigFile), m.xml());
  EXPECT_EQ(m.Sysmon()["Installed"], true);
  // ConfigHash is the SHA-256 hex of the served XML; later runs compare against it to decide
  // whether to reload.
  EXPECT_EQ(m.Sysmon()["ConfigHash"], Sha256Hex(m.xml()));
  EXPECT_THAT(log.Messages(), Contains("info: Sysmon installed"));
  for (const auto& record : log.Records()) EXPECT_EQ(record.value("machine_id", ""), "00042");

  // Unchanged: only the two dumps.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kDump}));
  EXPECT_EQ(log.Messages().back(), "info: No new Sysmon conf available");

  // A new configuration is written and reloaded.
  m.SetConfig(Xml("<NetworkConnect onmatch=\"include\"/>"));
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kDump, kReload}));
  EXPECT_EQ(m.Read(kSysmonConfigFile), m.xml());
  EXPECT_EQ(m.Sysmon()["ConfigHash"], Sha256Hex(m.xml()));
  EXPECT_EQ(log.Messages().back(), "info: Sysmon updated");

  // Someone put another version in place; the repository first serves a refused build: the
  // running monitor stays as it was and nothing unverified is left behind.
  m.machine().WriteFile(kSysmonExecutable, v14);
  auto sysmon = m.Sysmon();
  sysmon["Version"] = "14.0";
  testing::SetMachineRecords(m.machine(), "sysmon.json", sysmon);
  // Version 14.0 in the state makes the installed build look wrong, while the tampered image makes
  // the replacement download fail with code 8 before any uninstall.
  m.Serve(testing::TamperImage(v13));
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_THAT(r.ErrMessage, ::testing::StartsWith("error reinstalling Sysmon64.exe: error downloading Sysmon64.exe "
                                                  "from repo, Sysmon won't be installed: signature of "));
  EXPECT_EQ(m.Calls(), std::vector<std::string>{kDump});
  EXPECT_EQ(m.Read(kSysmonExecutable), v14);
  EXPECT_TRUE(NoDownloadLeft(m.machine()));
  // The whole state record is unchanged, so the refused build touched nothing.
  EXPECT_EQ(m.Sysmon(), sysmon);

  // With a good build served, the wrong version is uninstalled by itself and replaced.
  m.Serve(v13);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kUninstall, kInstall}));
  // The 14.0 image runs twice, for the dump and for -u, then the verified 13.33 build runs for -i.
  EXPECT_EQ(m.Images(), (std::vector<std::string>{"sysmon64 14.0", "sysmon64 14.0", "sysmon64 13.33"}));
  EXPECT_EQ(m.Read(kSysmonExecutable), v13);
  EXPECT_EQ(m.Sysmon()["Version"], "13.33");
  EXPECT_EQ(log.Messages().back(), "info: Sysmon correctly restored at the correct version");

  // Disabled: uninstalled once; the executable and the configuration stay.
  r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(r.Type, "U");
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kUninstall}));
  EXPECT_EQ(m.Sysmon()["Installed"], false);
  EXPECT_TRUE(m.Exists(kSysmonExecutable));
  EXPECT_TRUE(m.Exists(kSysmonConfigFile));
  EXPECT_EQ(log.Messages().back(), "info: Sysmon correctly uninstalled");

  // Disabled again: found not installed.
  r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), std::vector<std::string>{kDump});
  EXPECT_EQ(log.Messages().back(), "info: Sysmon not installed");

  // Enabled again, the dump says not installed (in German here): a fresh installation.
  sysmon = m.Sysmon();
  // A dump in German must still read as not installed, so the run installs without an uninstall
  // first.
  sysmon["Language"] = "de";
  testing::SetMachineRecords(m.machine(), "sysmon.json", sysmon);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kInstall}));
}

// The state's ConfigFile points elsewhere, so both enabled and disabled runs stop after the dump
// with code 10 and kSysmonNotManaged, logged as an error when enabled and a warning when disabled.
// Nothing is written, and the repository is never asked for a build.
TEST(SystemMonitor, ASysmonConfiguredFromAnotherFileIsNeverTouched) {
  SysmonMachine m;
  const std::string v13 = m.SignedSysmon("13.33");
  m.Serve(v13);
  m.machine().WriteFile(kSysmonExecutable, v13);
  const json::Value foreign = {{"Installed", true}, {"Version", "13.33"}, {"ConfigFile", "C:\\Tools\\sysmon.xml"},
                               {"ConfigHash", Sha256Hex("theirs")}};
  testing::SetMachineRecords(m.machine(), "sysmon.json", foreign);
  ModuleLogCapture log(SystemMonitorLogger());

  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "install" : "uninstall");
    auto r = m.Run(enabled);
    EXPECT_EQ(r.ExitCode, 10);
    EXPECT_EQ(r.ErrMessage, kSysmonNotManaged);
    EXPECT_EQ(m.Calls(), std::vector<std::string>{kDump});
    EXPECT_EQ(m.Sysmon(), foreign);
    EXPECT_EQ(log.Messages().back(), std::string(enabled ? "error: " : "warning: ") + kSysmonNotManaged);
  }
  EXPECT_FALSE(m.Exists(kSysmonConfigFile));
  EXPECT_TRUE(m.fixture().server().RequestsTo(kSysmonRepositoryPath).empty());
}

// Each refused download (unsigned, tampered, untrusted signer or a 404) gives code 9 with its
// reason in the message. No executable, leftover download or sysmon64 on the search path remains,
// and no command or config file follows.
TEST(SystemMonitor, ARefusedDownloadLeavesNothingRunnable) {
  SysmonMachine m;
  auto fixtures = testing::MakePeFixtures(testing::SysmonImagePayload("13.33"), m.fixture().ca());
  struct Case {
    const char* what;
    Reply reply;
    std::string reason;
  } cases[] = {
      {"unsigned", Reply{.body = fixtures.unsigned_image}, "the file is not signed"},
      {"tampered", Reply{.body = fixtures.tampered_image}, "the file was altered after it was signed"},
      {"untrusted", Reply{.body = fixtures.untrusted_image}, "the signer is not trusted by this machine"},
      {"missing", Reply{.status = 404, .body = "no such package"}, "not-2xx response during GET request to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One machine serves every case, so each case also shows that the previous refusal left
    // nothing behind.
    m.fixture().server().SetReply(kSysmonRepositoryPath, c.reply);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 9);
    EXPECT_THAT(r.ErrMessage, ::testing::StartsWith("error downloading Sysmon64.exe from repo, Sysmon won't be installed: "));
    EXPECT_THAT(r.ErrMessage, HasSubstr(c.reason));
    EXPECT_FALSE(m.Exists(kSysmonExecutable));
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
    EXPECT_FALSE(platform::SearchProgram(kSysmonCommand).has_value());
    EXPECT_TRUE(m.Calls().empty());
    EXPECT_FALSE(m.Exists(kSysmonConfigFile));
  }
}

// Errors before any sysmon64 command: code 4 without a certificate in either direction, 5 when the
// backend answers 500, and 6 when the text is not base64 or is valid base64 that does not inflate.
// The wrong JSON shape gives code 3 with the generic panic text.
TEST(SystemMonitor, FailuresBeforeAnySysmonCommand) {
  const std::string kXml = Xml("<ProcessCreate/>");
  struct Case {
    const char* what;
    Reply reply;
    bool certificate = true;
    int64_t code;
    std::string error;  // the start
  } cases[] = {
      {"no certificate", Reply{.body = "{}"}, false, 4, "Error retrieving PelagoraID from certificate: "},
      {"configuration refused", Reply{.status = 500, .body = "down"}, true, 5,
       "Error retrieving config from lodestar: Received a not valid return code from "},
      {"not base64", Reply{.content_type = "application/json", .body = R"({"data":{"systemmonitorconf":"%%%"}})"}, true, 6,
       "Error decoding conf: "},
      {"not zlib", Reply{.content_type = "application/json", .body = R"({"data":{"systemmonitorconf":"aGVsbG8="}})"},
       true, 6, "Error decompressing sysmon conf: "},
      {"data not an object", Reply{.content_type = "application/json", .body = R"({"data":"x"})"}, true, 3,
       "panic! Check logs on machine"},
      {"conf not a text", Reply{.content_type = "application/json", .body = R"({"data":{"systemmonitorconf":5}})"},
       true, 3, "panic! Check logs on machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SysmonMachine m;
    // Removes the certificate the constructor installed.
    if (!c.certificate) std::filesystem::remove(m.machine().Path("C:/ProgramData/OrvakAgent/agent.pem"));
    m.fixture().server().SetReply(kConfPath, c.reply);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_THAT(r.ErrMessage, ::testing::StartsWith(c.error));
    EXPECT_TRUE(m.Calls().empty());
    if (!c.certificate) {
      // The uninstall path needs the certificate too and fails with the same code.
      EXPECT_EQ(m.Run(false).ExitCode, 4);
    }
  }
}

TEST(SystemMonitor, DumpFailuresAndMissingExecutable) {
  SysmonMachine m;
  ModuleLogCapture log(SystemMonitorLogger());
  // Disabled without sysmon64 anywhere.
  auto r = m.Run(false);
  // Disabling with no sysmon64 anywhere counts as success.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(log.Messages().back(), "info: Sysmon64.exe is missing, it is supposed to be uninstalled");

  // A dump that fails: code 1 both ways, whatever it printed.
  m.machine().AddTool("sysmon64", "#!/bin/sh\necho 'System Monitor v13.33 - System activity monitor'\nexit 5\n");
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.ErrMessage, "exit status 5");
  r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(log.Messages().back(), "error: Error during dump sysmon configurationexit status 5");

  // A managed dump without a version banner cannot be judged.
  m.machine().AddTool("sysmon64", "#!/bin/sh\nprintf '%s\\n' ' - Config file:  C:\\ProgramData\\OrvakAgent\\sysmonconfig-modular.xml'\n");
  // The dump names the module's own config file but has no version line, so the version check
  // fails with code 1.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.ErrMessage, "error extracting Sysmon executable version");

  // A managed Sysmon at the right version whose dump lacks the digest ends the run.
  m.machine().AddTool("sysmon64", "#!/bin/sh\nprintf '%s\\n' 'System Monitor v13.33 - System activity monitor' "
                                  "' - Config file:  C:\\ProgramData\\OrvakAgent\\sysmonconfig-modular.xml'\n");
  // The right version and the module's config file, but no digest line: code 3 with the panic
  // text.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.ErrMessage, "panic! Check logs on machine");
}

// A managed Sysmon as the machine has it: its executable, its driver's state and the
// module's configuration file.
void PlaceSysmon(SysmonMachine& m, const std::string& version, const std::string& loaded_conf,
                 const json::Value& extra = json::Value::object()) {
  // ConfigHash is taken from loaded_conf, so a loaded_conf other than the served XML makes the
  // module see a new configuration.
  m.machine().WriteFile(kSysmonExecutable, m.SignedSysmon(version));
  m.machine().WriteFile(kSysmonConfigFile, loaded_conf);
  json::Value state = {{"Installed", true}, {"Version", version}, {"ConfigFile", kConfigPath},
                       {"ConfigHash", Sha256Hex(loaded_conf)}};
  // Each extra key overrides or adds to the default state; for example {"Installed", false}
  // replaces true, and Fails or Language are added.
  for (auto it = extra.begin(); it != extra.end(); ++it) state[it.key()] = it.value();
  testing::SetMachineRecords(m.machine(), "sysmon.json", state);
}

// Each Sysmon command that fails gives the code of the step it belongs to.
TEST(SystemMonitor, FailingCommandsHaveTheirCodes) {
  // Fails lists the sysmon64 steps the simulated tool ends with exit status 1.
  const json::Value fails_install = {{"Fails", {"install"}}};
  const json::Value fails_uninstall = {{"Fails", {"uninstall"}}};
  const json::Value fails_reload = {{"Fails", {"reload"}}};
  struct Case {
    std::string name;
    std::function<void(SysmonMachine&)> arrange;
    bool enabled;
    int64_t code;
    ::testing::Matcher<std::string> error;
    std::vector<std::string> calls;
    ::testing::Matcher<std::string> logged;
  };
  // A 14.0 build against the served 13.33 forces the uninstall-then-install restore, code 8. A
  // 13.33 build with "<old/>" loaded forces a reload, code 7. Uninstalling fails with code 1.
  const std::vector<Case> cases = {
      {"-i of a fresh installation",
       [&](SysmonMachine& m) { testing::SetMachineRecords(m.machine(), "sysmon.json", fails_install); }, true, 9,
       "error installing Sysmon: exit status 1", {kInstall}, "error: error installing Sysmon: exit status 1"},
      {"-u before a version restore",
       [&](SysmonMachine& m) { PlaceSysmon(m, "14.0", "<old/>", fails_uninstall); }, true, 8,
       "error uninstalling Sysmon for updated installation", {kDump, kUninstall},
       "info: Uninstalling sysmon to update the version"},
      {"-i after a version restore's -u",
       [&](SysmonMachine& m) { PlaceSysmon(m, "14.0", "<old/>", fails_install); }, true, 8,
       "error reinstalling Sysmon64.exe: error installing Sysmon: exit status 1", {kDump, kUninstall, kInstall},
       "error: error reinstalling Sysmon64.exe: error installing Sysmon: exit status 1"},
      {"configuration reload", [&](SysmonMachine& m) { PlaceSysmon(m, "13.33", "<old/>", fails_reload); }, true, 7,
       "error updating Sysmon: exit status 1", {kDump, kDump, kReload}, "info: New Sysmon conf available, updating..."},
      {"configuration write",
       [&](SysmonMachine& m) {
         PlaceSysmon(m, "13.33", "<old/>");
         // A directory at the config file's path makes the write fail with code 7 before any
         // reload runs.
         std::filesystem::remove(m.machine().Path(kSysmonConfigFile));
         std::filesystem::create_directories(m.machine().Path(kSysmonConfigFile));
       },
       true, 7, StartsWith("error replacing old Sysmon conf with new one, Sysmon won't be updated: "), {kDump, kDump},
       StartsWith("info: error replacing old Sysmon conf with new one, Sysmon won't be updated: ")},
      {"-u of an uninstallation", [&](SysmonMachine& m) { PlaceSysmon(m, "13.33", "<old/>", fails_uninstall); }, false,
       1, "error uninstalling Sysmon :exit status 1", {kDump, kUninstall},
       "error: Error uninstalling Sysmon :exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SysmonMachine m;
    m.Serve(m.SignedSysmon("13.33"));
    c.arrange(m);
    ModuleLogCapture log(SystemMonitorLogger());
    auto r = m.Run(c.enabled);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_THAT(r.ErrMessage, c.error);
    EXPECT_EQ(m.Calls(), c.calls);
    EXPECT_THAT(log.Messages(), Contains(c.logged));
    // Even a failing command leaves no download behind.
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
  }
}

// The dump is read as the UTF-16 it is: a French machine's "not installed" is recognised, and
// a digest printed in upper case is the loaded configuration's.
TEST(SystemMonitor, TheDumpIsReadAsUtf16) {
  {
    SysmonMachine m;
    m.Serve(m.SignedSysmon("13.33"));
    // Not installed, with French output: only a UTF-16 read of the dump matches the accented line,
    // which leads to a plain install.
    PlaceSysmon(m, "13.33", "<old/>", {{"Installed", false}, {"Language", "fr"}});
    auto dump = system_monitor::DumpSysmonConf();
    EXPECT_THAT(dump.text, HasSubstr("Sysmon64 n'est pas install\u00e9."));
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
    EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kInstall}));
    EXPECT_EQ(m.Sysmon()["Installed"], true);
  }
  {
    SysmonMachine m;
    std::string upper = Sha256Hex(m.xml());
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A digest in upper case must still count as the loaded configuration, so only the two dumps
    // run and nothing reloads.
    PlaceSysmon(m, "13.33", m.xml(), {{"ConfigHash", upper}});
    ModuleLogCapture log(SystemMonitorLogger());
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
    EXPECT_EQ(m.Calls(), (std::vector<std::string>{kDump, kDump}));
    EXPECT_EQ(log.Messages().back(), "info: No new Sysmon conf available");
  }
}

// The build changed by someone else after its check: put in place from the held file itself,
// a swapped name never reaches it, and a rewrite of its bytes is refused. The configuration is
// made afresh: a link planted at its name is never written through.
TEST(SystemMonitor, ABuildChangedAfterItsCheckNeverRuns) {
  // When swapped, the run succeeds with the verified v13 bytes and only that image started. When
  // rewritten in place, it fails with code 9 and "changed after it was checked", with no command
  // run and no executable left.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "swapped");
    SysmonMachine m;
    const std::string v13 = m.SignedSysmon("13.33");
    m.Serve(v13);
    // A link is planted at the config path; afterwards the path must be a regular file and the
    // text the link points to must be unchanged.
    PlantedLink planted(m.machine(), kSysmonConfigFile);
    SwapAfterCheck swap(m.machine(), in_place);
    auto r = m.Run(true);
    if (in_place) {
      EXPECT_EQ(r.ExitCode, 9);
      EXPECT_THAT(r.ErrMessage, HasSubstr("changed after it was checked"));
      EXPECT_TRUE(m.Calls().empty());
      EXPECT_FALSE(m.Exists(kSysmonExecutable));
    } else {
      EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
      EXPECT_EQ(m.Read(kSysmonExecutable), v13);
      EXPECT_EQ(m.Images(), std::vector<std::string>{"sysmon64 13.33"});
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(m.machine().Path(kSysmonConfigFile))));
      EXPECT_EQ(m.Read(kSysmonConfigFile), m.xml());
    }
    EXPECT_TRUE(NoDownloadLeft(m.machine()));
    EXPECT_EQ(planted.OutsideText(), PlantedLink::kOutsideText);
  }
}

}  // namespace
}  // namespace orvak::modules
