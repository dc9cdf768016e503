/*
 * Tests the log-shipping module against a simulated Windows machine and a loopback backend that
 * serves both the module's configuration document and, as package repository, td-agent and the
 * component's builds. LogShipMachine ties these together: it installs an agent certificate, the
 * machine's tools and a TEMP record, points the process-wide repository setting at the fixture's
 * server, and sends the module logger's console to in-memory streams. Its Run records how many
 * shell commands and waits exist and clears the tool calls first, so Commands, Waits and Calls
 * report only that run. Each test seeds machine records (services, products, processes, tasks) and
 * server replies, then runs the module enabled or disabled or calls one of its functions directly.
 * It then checks exit codes, messages, commands, tool calls and the files left behind; in the
 * life-cycle test each step starts from the state the previous step left.
 */
#include "modules/tarnivex_agent/tarnivex_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "base/base64.h"
#include "base/digest.h"
#include "base/wait.h"
#include "modules/registry.h"
#include "modules/runner.h"
#include "modules/tarnivex_agent/td_agent.h"
#include "modules/tarnivex_agent/vondo.h"
#include "platform/services.h"
#include "tests/modules/held_downloads.h"
#include "tests/modules/module_log_capture.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"
#include "tests/support/product_registry.h"
#include "tests/support/real_powershell.h"

namespace orvak::modules {
namespace {

using namespace tarnivex_agent;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::BackendFixture;
using testing::Reply;
using std::chrono::seconds;

// Handed unchanged to every enabled and disabled run in Run.
const core::AgentState kState{"m-1", true, "pc", "production"};
// Server path the configuration document is served at; Run appends it to the server's URL to form
// the module's configuration URL.
constexpr char kConfPath[] = "/modules/tarnivex-agent/";
// Where the module makes its installer's folder, and that place as a PowerShell literal's start.
constexpr char kTemp[] = "C:\\Users\\Jo O'Doe\\AppData\\Local\\Temp";
// A single-quoted PowerShell literal writes an embedded apostrophe twice, so this is the opening
// quote followed by kTemp with its apostrophe doubled.
constexpr char kQuotedTemp[] = "'C:\\Users\\Jo O''Doe\\AppData\\Local\\Temp";
// Minimal td-agent configuration; tests compare the live configuration file byte for byte against
// it, or against it with lines appended.
const std::string kTdConf = "<source>\n  @type windows_eventlog\n</source>\n";
// Component configuration; after installation the service record's ConfHash is expected to equal
// its SHA-256 in hex.
const std::string kVondoConf = R"({"outputs":["https://logs.example.test"]})";

// Builds {"data": {member: value}}, the shape of the configuration document; the tests use the
// members "tdagentconf" and "vondoconf" and pass an already encoded configuration as value.
json::Value Document(const std::string& member, const std::string& value) {
  return json::Value{{"data", {{member, value}}}};
}

// A machine with an agent certificate, its tools and shell, and a backend that serves the
// module's configuration and, as package repository, td-agent and the endpoint component.
class LogShipMachine {
 public:
  // shell_ is built from f_.machine(), which only works because f_ is declared before shell_ and
  // is therefore constructed first; swapping the two member declarations would hand the shell an
  // unconstructed machine.
  LogShipMachine() : shell_(f_.machine()) {
    // The certificate's id, "00042", is what the first test expects as machine_id on every log
    // record, and it is the id passed to the module functions the tests call directly.
    f_.InstallAgentCertificate("00042");
    testing::InstallMachineTools(f_.machine());
    // The TEMP record names a folder whose path holds an apostrophe; the first test checks that
    // nothing from the installation is left there.
    testing::SetMachineRecords(f_.machine(), "environment.json", json::Value{{"TEMP", kTemp}});
    // The settings are process-wide and the destructor does not restore them, so every
    // LogShipMachine points the repository at its own server; one test overrides the URL after
    // construction so that nothing answers.
    auto settings = core::GetSettings();
    settings.repository_base_url = f_.server().Url("backend.orvak.test");
    core::SetSettings(settings);
    // The module's console reads from console_in_ and writes to console_out_, so a pause that
    // waits for Enter consumes one newline instead of blocking the test.
    TarnivexAgentLogger().SetConsole(&console_in_, &console_out_);
  }
  // Puts the real streams back so the logger never keeps pointers to this object's streams after
  // they are destroyed.
  ~LogShipMachine() { TarnivexAgentLogger().SetConsole(&std::cin, &std::cout); }

  testing::SimMachine& machine() { return f_.machine(); }
  BackendFixture& fixture() { return f_; }
  testing::RealPowerShell& shell() { return shell_; }
  // What the module told the operator on the console, and how much of its input it read.
  std::string Console() const { return console_out_.str(); }
  // The read position in console_in_; 1 means exactly one newline, a single pause, was consumed.
  std::streamoff ConsoleRead() { return console_in_.tellg(); }

  // Replaces the reply at kConfPath, so the next Run sees only this document.
  void SetDocument(const json::Value& doc) {
    f_.server().SetReply(kConfPath, Reply{.content_type = "application/json", .body = json::Encode(doc)});
  }
  // Compresses with zlib and then base64-encodes, the two layers the module undoes;
  // ConfigurationDocumentsThatStopTheRun feeds text that fails at each layer.
  void SendTdAgent(const std::string& conf) { SetDocument(Document("tdagentconf", testing::ZlibBase64(conf))); }
  void SendVondo(const std::string& conf) { SetDocument(Document("vondoconf", testing::ZlibBase64(conf))); }

  // The payload decides how the simulated image behaves (its version, and which verbs fail or will
  // not start); the signature comes from the fixture's CA, which the module's signature check is
  // expected to accept unless the image is tampered with.
  std::string Signed(const std::string& payload) {
    return testing::SignImage(testing::MinimalPeImage(payload), f_.ca());
  }
  // Serves the package at the installer path for every request; the life-cycle test uses
  // SetReplies instead to make the first downloads fail.
  void ServeTdAgent(const std::string& package) {
    f_.server().SetReply(kTdAgentInstallerPath, Reply{.content_type = "application/octet-stream", .body = package});
  }
  // The component's build and the digest file beside it (`digest` overrides the right one).
  void ServeVondo(const std::string& image, std::optional<std::string> digest = std::nullopt) {
    // Build and digest file are always served together; a test that needs one of them to fail
    // replaces that reply with a 404 afterwards.
    f_.server().SetReply(kVondoRepositoryPath, Reply{.content_type = "application/octet-stream", .body = image});
    // The default digest line is the build's hex SHA-256, two spaces and a file name;
    // DigestFileEndsItsDigestAtWhiteSpace shows that only the text before the first white space is
    // compared.
    f_.server().SetReply(std::string(kVondoRepositoryPath) + ".sha256",
                         Reply{.content_type = "text/plain",
                               .body = digest ? *digest : Sha256Hex(image) + "  TarnivEX-Vondo-signed.exe\n"});
  }

  // Enabled runs go through RunModules with the configuration URL; disabled runs go through
  // RunUninstallModules with the reason "Module disabled" and no URL.
  backend::SubmoduleResult Run(bool enabled) {
    // Clearing the tool calls and recording both counts before the run lets Calls, Commands and
    // Waits show only this run's activity.
    testing::ClearToolCalls(machine());
    commands_before_ = shell_.Commands().size();
    waits_before_ = f_.waits().size();
    auto url = f_.server().Url("backend.orvak.test") + kConfPath;
    std::vector<backend::SubmoduleResult> results;
    if (enabled) {
      results = RunModules({{"tarnivex-agent", "", url}}, kState);
    } else {
      results = RunUninstallModules({{"tarnivex-agent", "Module disabled", ""}}, kState);
    }
    // Every call starts exactly one module, so anything other than one result is itself a failure.
    EXPECT_EQ(results.size(), 1u);
    // With no result this returns an empty one instead of indexing an empty vector, so the test
    // goes on and fails on its own expectations.
    return results.empty() ? backend::SubmoduleResult{} : results[0];
  }
  // What the last run did: tool calls (pe-loader calls as "image: args"), shell commands and
  // waits.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    for (const auto& call : testing::ToolCalls(machine())) {
      // For pe-loader calls the image's name replaces the tool and the first argument is left out,
      // so a call appears as, for example, "vondo 1.0: install"; other tools appear as the tool
      // name followed by all of their arguments.
      std::string line = call.tool == "pe-loader" ? call.image + ":" : call.tool;
      for (size_t i = call.tool == "pe-loader" ? 1 : 0; i < call.args.size(); ++i) line += " " + call.args[i];
      // Calls to sysmon64 are dropped, so the expected call lists never include them.
      if (call.tool != "sysmon64") lines.push_back(line);
    }
    return lines;
  }
  // Returns the commands the shell has recorded since Run began; the cast gives the signed offset
  // that iterator arithmetic needs.
  std::vector<std::string> Commands() {
    auto all = shell_.Commands();
    return {all.begin() + static_cast<long>(commands_before_), all.end()};
  }
  // Waits that passed through the fixture's sleeper since Run began; retry pauses and service
  // waits both show up here.
  std::vector<std::chrono::milliseconds> Waits() {
    auto all = f_.waits();
    return {all.begin() + static_cast<long>(waits_before_), all.end()};
  }

  json::Value Services() { return testing::MachineRecords(machine(), "services.json"); }
  // First record with that exact name, or a null value when there is none, which is what the
  // EXPECT_EQ(..., nullptr) checks test for.
  json::Value Service(const std::string& name) {
    for (const auto& s : Services()) {
      if (s.value("Name", "") == name) return s;
    }
    return nullptr;
  }
  json::Value Products() { return testing::InstalledProducts(machine()); }
  // Changes every record with that name, then writes the whole list back, since the records are
  // stored as one document.
  void SetService(const std::string& name, const std::string& key, const std::string& value) {
    auto services = Services();
    for (auto& s : services) {
      if (s.value("Name", "") == name) s[key] = value;
    }
    testing::SetMachineRecords(machine(), "services.json", services);
  }
  bool Exists(const std::string& windows_path) { return machine().Exists(windows_path); }
  std::string Read(const std::string& windows_path) { return machine().ReadFile(windows_path); }
  // Names inside a Windows folder.
  std::vector<std::string> List(const std::string& windows_folder) {
    std::vector<std::string> names;
    // Passing an error_code means a missing folder gives an empty list instead of throwing, so
    // tests can expect an empty list for a folder that was removed or never made.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(machine().Path(windows_folder), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Sorted so that comparisons do not depend on the order the directory iterator returns.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  BackendFixture f_;
  testing::RealPowerShell shell_;
  // Sixty-four empty lines, enough input for every pause a run can make.
  std::istringstream console_in_{std::string(64, '\n')};
  std::ostringstream console_out_;
  // Tool calls are cleared per run instead of counted, so only the shell commands and waits need
  // these markers.
  size_t commands_before_ = 0;
  size_t waits_before_ = 0;
};

// A std::string copy of the restart command, used throughout the expected command lists below.
const std::string kRestart = kRestartCommand;

TEST(TarnivexAgent, OneMachineThroughItsWholeLife) {
  // The steps below share one machine and must run in this order: each one starts from the
  // installation, configuration and service state the previous one left.
  LogShipMachine m;
  ModuleLogCapture log(TarnivexAgentLogger());
  // The repository drops the first two downloads of the installer.
  m.fixture().server().SetReplies(
      kTdAgentInstallerPath, {Reply{.drop_connection = true}, Reply{.drop_connection = true},
                              Reply{.content_type = "application/octet-stream",
                                    .body = m.Signed(testing::TdAgentPackagePayload("4.0.1"))}});
  // Only the td-agent member is sent, which selects td-agent instead of the component.
  m.SendTdAgent(kTdConf);

  // Fresh td-agent: fetched on the third attempt, installed from a temporary folder whose
  // path needs quoting, registered, configured and started; the retry pauses and the two
  // service waits go through the sleeper.
  auto r = m.Run(true);
  // ASSERT, because every later step assumes td-agent was installed here.
  ASSERT_EQ(r.ExitCode, 0) << r.ErrMessage;
  // Two 30 s pauses, one after each dropped download, then the two 65 s service waits; an extra
  // retry or a skipped wait changes this list.
  EXPECT_EQ(m.Waits(), (std::vector<std::chrono::milliseconds>{seconds(30), seconds(30), seconds(65), seconds(65)}));
  auto fetches = m.fixture().server().RequestsTo(kTdAgentInstallerPath);
  // Two dropped attempts and the one that succeeded; index 2 is that last, successful request.
  ASSERT_EQ(fetches.size(), 3u);
  // The request target is compared exactly as sent, double slash included.
  EXPECT_EQ(fetches[2].target, "/linux/sec/TarnivexAgent_pub//td-agent.msi");
  EXPECT_THAT(fetches[2].Header("User-Agent"), StartsWith("TarnivexAgent v/"));
  EXPECT_THAT(fetches[2].Header("User-Agent"), ::testing::EndsWith("; (windows,amd64)"));
  auto commands = m.Commands();
  // The installer command plus the five service steps checked below.
  ASSERT_EQ(commands.size(), 6u);
  // The package and the installer's working folder in the private downloads folder, not in
  // the temporary one.
  EXPECT_TRUE(m.List(kTemp).empty());
  // The downloads folder keeps only the installer's working folder; its name begins with the fixed
  // prefix checked below.
  auto temp = m.List(kDownloadsFolder);
  ASSERT_EQ(temp.size(), 1u);
  ASSERT_THAT(temp[0], StartsWith("td-deploy-temp"));
  // The log path carries its own double quotes: Start-Process joins the items with spaces.
  EXPECT_THAT(commands[0], MatchesRegex("Start-Process '" + HeldDownloadPattern("td-agent-", R"(\.msi)") +
                                        R"(' -ArgumentList '/quiet','/L\*v','"C:\\ProgramData\\OrvakAgent\\downloads\\)" +
                                        temp[0] + R"(/td-install\.log"' -Wait)"));
  // Register, set options, restart, enable automatic start, start: the order a fresh installation
  // must follow.
  EXPECT_THAT(std::vector(commands.begin() + 1, commands.end()),
              ElementsAre(kRegisterServiceCommand, kServiceOptionsCommand, kRestart, kAutoStartCommand, kStartCommand));
  EXPECT_EQ(m.Read(kTdAgentLiveConfig), kTdConf);
  auto service = m.Service("fluentdwinsvc");
  EXPECT_EQ(service["State"], "Running");
  EXPECT_EQ(service["StartMode"], "Auto");
  // The options command gives the service the configuration file with -c and the log file with -o.
  EXPECT_EQ(service["FluentdOpt"], "-c C:/opt/td-agent/etc/td-agent/td-agent.conf -o C:/opt/td-agent/td-agent.log");
  EXPECT_EQ(m.Products()[0]["Name"], "Td-agent v4.0.1");
  // The installer is gone after its attempt, its log stays; no update folder is left.
  EXPECT_EQ(m.List(std::string(kDownloadsFolder) + "\\" + temp[0]), std::vector<std::string>{"td-install.log"});
  // No update or temporary folder is left beside the installation.
  EXPECT_EQ(m.List("C:/opt/td-agent"), (std::vector<std::string>{"embedded", "etc"}));
  EXPECT_THAT(log.Messages(), Contains("info: installation completed, going for first update"));
  // Each record carries the certificate's id, "00042", as machine_id.
  for (const auto& record : log.Records()) EXPECT_EQ(record.value("machine_id", ""), "00042");

  // Healthy and unchanged: left alone.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  // A run with a healthy service and an unchanged configuration issues no command at all.
  EXPECT_TRUE(m.Commands().empty());
  EXPECT_EQ(log.Messages().back(), "info: update completed");

  // A changed configuration is moved live and the service reloaded.
  const std::string changed = kTdConf + "<match **>\n  @type forward\n</match>\n";
  m.SendTdAgent(changed);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Commands(), std::vector<std::string>{kRestart});
  EXPECT_EQ(m.Read(kTdAgentLiveConfig), changed);

  // Someone stopped the service: reported, nothing changed.
  m.SetService("fluentdwinsvc", "State", "Stopped");
  const auto services = m.Services();
  m.SendTdAgent(kTdConf);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.ErrMessage, "fluentdwinsvc is not running or start mode is not automatic");
  EXPECT_TRUE(m.Commands().empty());
  EXPECT_TRUE(m.Calls().empty());
  // The records are compared with the copy taken before the run, so not even a restart attempt
  // changed them.
  EXPECT_EQ(m.Services(), services);
  // The live file still holds the configuration from the previous step, not the kTdConf sent in
  // this one.
  EXPECT_EQ(m.Read(kTdAgentLiveConfig), changed);

  // The component's configuration: td-agent goes, the component is installed.
  const std::string v1 = m.Signed(testing::VondoImagePayload("1.0"));
  m.ServeVondo(v1);
  m.SendVondo(kVondoConf);
  // A document with only "vondoconf" makes the module remove td-agent first and then install the
  // component.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("sc stop fluentdwinsvc", "sc delete fluentdwinsvc", "taskkill /F /IM ruby.exe",
                                     "wmic product where name like '%Td-agent%' call uninstall /nointeractive",
                                     "schtasks /delete /tn TarnivEXAgentUpdate /f", "vondo 1.0: install"));
  // The argument vectors as the tools received them: no shell joined or split them.
  const auto calls = testing::ToolCalls(m.machine());
  // Indices 3 and 4 are read below, so at least five calls must exist.
  ASSERT_GE(calls.size(), 5u);
  // The wmic name filter arrives as a single argument with its spaces and quotes intact.
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"product", "where", "name like '%Td-agent%'", "call", "uninstall",
                                                     "/nointeractive"}));
  EXPECT_EQ(calls[4].args, (std::vector<std::string>{"/delete", "/tn", "TarnivEXAgentUpdate", "/f"}));
  EXPECT_EQ(m.Service("fluentdwinsvc"), nullptr);
  EXPECT_TRUE(m.Products().empty());
  EXPECT_FALSE(m.Exists("C:/opt/td-agent"));
  EXPECT_EQ(m.Read(kVondoExecutable), v1);
  EXPECT_EQ(m.List(kVondoFolder),
            (std::vector<std::string>{"TarnivEX-Vondo-signed.exe", "TarnivEX-Vondo-signed.exe.sha256", "conf.json"}));
  // The ConfHash recorded on the service is the SHA-256 of the configuration just written.
  EXPECT_EQ(m.Service(kVondoService)["ConfHash"], Sha256Hex(kVondoConf));

  // Stopped: started.
  m.SetService(kVondoService, "State", "Stopped");
  // Only the service state changed, so the one expected call is start.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: start"));
  EXPECT_EQ(m.Service(kVondoService)["State"], "Running");

  // Running, same build, same configuration: only the digest file is fetched.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_TRUE(m.Calls().empty());
  EXPECT_THAT(log.Messages(), Contains("info: Vondo is at the latest version"));

  // A changed configuration: written and the component restarted on it.
  const std::string conf2 = R"({"outputs":["https://logs2.example.test"]})";
  // A new configuration with the same build is written to the file and then applied with a single
  // restart.
  m.SendVondo(conf2);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: restart"));
  EXPECT_EQ(m.Read(kVondoConfigFile), conf2);
  EXPECT_EQ(m.Service(kVondoService)["ConfHash"], Sha256Hex(conf2));

  // The repository serves a tampered build: the old one keeps running, nothing refused stays.
  const std::string v2 = m.Signed(testing::VondoImagePayload("2.0"));
  m.ServeVondo(testing::TamperImage(v2));
  // Exit 8 belongs to the update step; the signature check refuses the build before any stop, so
  // the running 1.0 is untouched.
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_THAT(r.ErrMessage, HasSubstr("signature"));
  EXPECT_TRUE(m.Calls().empty());
  EXPECT_EQ(m.Read(kVondoExecutable), v1);
  EXPECT_EQ(m.Service(kVondoService)["State"], "Running");
  // Same three files as before: nothing from the refused download is left in the folder.
  EXPECT_EQ(m.List(kVondoFolder),
            (std::vector<std::string>{"TarnivEX-Vondo-signed.exe", "TarnivEX-Vondo-signed.exe.sha256", "conf.json"}));

  // A good new build: stopped, swapped, started.
  m.ServeVondo(v2);
  r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  // The old image runs the stop and the new image runs the start, so the swap happens while the
  // service is down.
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: stop", "vondo 2.0: start"));
  EXPECT_EQ(m.Read(kVondoExecutable), v2);
  EXPECT_EQ(m.Service(kVondoService)["Version"], "2.0");
  EXPECT_EQ(m.Service(kVondoService)["State"], "Running");
  EXPECT_EQ(m.List(kVondoFolder),
            (std::vector<std::string>{"TarnivEX-Vondo-signed.exe", "TarnivEX-Vondo-signed.exe.sha256", "conf.json"}));

  // Disabled: removed with both folders.
  m.machine().WriteFile(std::string(kVondoDataFolder) + "queue.db", "x");
  // Disabled: the uninstall path removes the component with its own uninstall verb.
  r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 2.0: uninstall"));
  EXPECT_EQ(m.Service(kVondoService), nullptr);
  EXPECT_FALSE(m.Exists(kVondoFolder));
  EXPECT_FALSE(m.Exists(kVondoDataFolder));

  // Nothing left: uninstall only looks.
  r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
}

TEST(TarnivexAgent, ConfigurationDocumentsThatStopTheRun) {
  struct Case {
    std::string name;
    json::Value doc;
    int64_t code;
    std::string message_start;
  };
  // Each case gives the document, the expected exit code and the start of the message; an empty
  // message_start matches any message, so for those cases only the code is checked. Code 5 is for
  // a missing member, 6 for text that cannot be decoded or inflated, 3 for members of the wrong
  // type.
  const std::vector<Case> cases = {
      {"empty data", json::Value{{"data", json::Value::object()}}, 5, "Error retrieving config from lodestar"},
      {"not base64", Document("tdagentconf", "%%%"), 6, "Error decoding conf: "},
      // Padding inside the text, which must not pass as zero bits into the inflation.
      {"padding in the middle", Document("tdagentconf", "AA==" + testing::ZlibBase64(kTdConf)), 6,
       "Error decoding conf: "},
      {"a space inside", Document("tdagentconf", "eJ " + testing::ZlibBase64(kTdConf).substr(2)), 6,
       "Error decoding conf: "},
      {"base64 without zlib", Document("tdagentconf", Base64Encode("<source>\n</source>\n")), 6,
       "Error decompress conf: "},
      {"data not an object", json::Value{{"data", "x"}}, 3, ""},
      {"member not a text", json::Value{{"data", {{"vondoconf", 7}}}}, 3, ""},
  };
  // A fresh machine for every case, so no state carries over from one document to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    m.SetDocument(c.doc);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, c.code) << r.ErrMessage;
    EXPECT_THAT(r.ErrMessage, StartsWith(c.message_start));
    // A document that stops the run stops it before any shell command or tool call.
    EXPECT_TRUE(m.Commands().empty());
    EXPECT_TRUE(m.Calls().empty());
  }
}

TEST(TarnivexAgent, UnreadableCertificateChangesNothing) {
  LogShipMachine m;
  // Overwrites the certificate the constructor installed, so the machine id cannot be read from
  // it.
  m.machine().WriteFile("C:/ProgramData/OrvakAgent/agent.pem", "not a certificate");
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "TarnivEX-Vondo"}, {"State", "Running"}}}));
  m.SendVondo(kVondoConf);
  // Both enabled and disabled runs need the id first, so both end with code 4 before touching the
  // component's service.
  for (bool enabled : {true, false}) {
    auto r = m.Run(enabled);
    EXPECT_EQ(r.ExitCode, 4);
    EXPECT_THAT(r.ErrMessage, StartsWith("Error retrieving PelagoraID from certificate: "));
    EXPECT_TRUE(m.Calls().empty());
  }
}

// A td-agent product is installed and both members are sent.
TEST(TarnivexAgent, BothConfigurationsMeanTheComponentAndTdAgentGoes) {
  LogShipMachine m;
  testing::SetInstalledProducts(m.machine(), json::Value::array({{{"Name", "Td-agent v4.0.1"}}}));
  m.ServeVondo(m.Signed(testing::VondoImagePayload("1.0")));
  m.SetDocument(json::Value{{"data", {{"tdagentconf", testing::ZlibBase64(kTdConf)},
                                      {"vondoconf", testing::ZlibBase64(kVondoConf)}}}});
  // With both members present the component wins: td-agent's product is removed and the component
  // runs with its configuration.
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_TRUE(m.Products().empty());
  EXPECT_EQ(m.Read(kVondoConfigFile), kVondoConf);
  EXPECT_EQ(m.Service(kVondoService)["State"], "Running");
}

// Without wmic (newer Windows), Windows Installer removes td-agent by its product code,
// and the log says which road was taken.
TEST(TarnivexAgent, TdAgentGoesThroughWindowsInstallerWhereWmicIsGone) {
  // Both roads in one test: with wmic the removal uses its name filter, without it msiexec uses
  // the product code.
  for (bool wmic : {true, false}) {
    SCOPED_TRACE(wmic ? "with wmic" : "without wmic");
    LogShipMachine m;
    ModuleLogCapture log(TarnivexAgentLogger());
    // Deleting the tool's file from the machine's bin folder is how the simulated Windows lacks
    // wmic.
    if (!wmic) std::filesystem::remove(m.machine().MachineDir() / "bin" / "wmic");
    testing::SetInstalledProducts(m.machine(), json::Value::parse(R"([{"Name": "Td-agent v4.0.1", "Version": "4.0.1"},
                                                                      {"Name": "Other", "Version": "1"}])"));
    // The simulated machine derives each product's code from its name, so the code expected in the
    // msiexec call can be computed here.
    const std::string code = testing::FakeProductCode("Td-agent v4.0.1");
    m.ServeVondo(m.Signed(testing::VondoImagePayload("1.0")));
    m.SendVondo(kVondoConf);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
    const std::string removal = wmic ? "wmic product where name like '%Td-agent%' call uninstall /nointeractive"
                                     : "msiexec /x " + code + " /qn /norestart";
    EXPECT_THAT(m.Calls(), ElementsAre("sc stop fluentdwinsvc", "sc delete fluentdwinsvc", "taskkill /F /IM ruby.exe",
                                       removal, "schtasks /delete /tn TarnivEXAgentUpdate /f", "vondo 1.0: install"));
    // Only the td-agent product goes; "Other" stays, along with the IdentifyingNumber the machine
    // gave it.
    EXPECT_EQ(m.Products(), json::Value::parse(R"([{"Name": "Other", "Version": "1", "IdentifyingNumber": ")" +
                                               testing::FakeProductCode("Other") + R"("}])"));
    EXPECT_THAT(log.Messages(), Contains(wmic ? "info: Uninstalling Td-agent through wmic"
                                              : "info: wmic is not available: uninstalling Td-agent v4.0.1 through "
                                                "msiexec /x " + code));
    // The uninstall's error record is absent on both roads.
    EXPECT_THAT(log.Messages(), Not(Contains(StartsWith("error: Error during Td-agent uninstallation"))));
  }
}

TEST(TarnivexAgent, TdAgentHealthFromServicesAndProducts) {
  struct Case {
    int services;
    std::string state, mode;
    int products;
    bool ok;
    std::string error;
    bool installed;
  };
  // Each row gives the number of fluentdwinsvc services, their state and start mode, the number of
  // td-agent products, and the expected health, error and installed flag. For example, row five
  // has no service and two products ("Td-agent v4.0" and "Td-agent v4.1"): not ok, with the counts
  // 0 and 2 in the message, and not installed. Across these rows "installed" follows the service
  // count alone.
  const std::vector<Case> cases = {
      {1, "Running", "Auto", 1, true, "", true},
      {0, "", "", 0, false, "", false},
      {1, "Stopped", "Auto", 1, false, "fluentdwinsvc is not running or start mode is not automatic", true},
      {1, "Running", "Manual", 1, false, "fluentdwinsvc is not running or start mode is not automatic", true},
      {0, "", "", 2, false, "irregular installation: found 0 fluentd services and 2 tdagent installations", false},
      {1, "Running", "Auto", 0, false, "irregular installation: found 1 fluentd services and 0 tdagent installations",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.services) + " services " + c.state + " " + c.mode + ", " +
                 std::to_string(c.products) + " products");
    // A bare machine without the backend fixture; the two functions below take no arguments and
    // are expected to read this machine's records.
    testing::SimMachine machine;
    json::Value services = json::Value::array(), products = json::Value::array();
    for (int i = 0; i < c.services; ++i) {
      services.push_back({{"Name", "fluentdwinsvc"}, {"State", c.state}, {"StartMode", c.mode}});
    }
    // Decoys added to every case: a service whose name only starts with the watched name, and
    // below, a product that contains "Td-agent". The expected counts show that neither one is
    // counted.
    services.push_back({{"Name", "fluentdwinsvc-helper"}, {"State", "Running"}, {"StartMode", "Auto"}});
    for (int i = 0; i < c.products; ++i) products.push_back({{"Name", "Td-agent v4." + std::to_string(i)}});
    products.push_back({{"Name", "Old Td-agent tools"}});
    testing::SetMachineRecords(machine, "services.json", services);
    testing::SetInstalledProducts(machine, products);
    auto health = IsTdAgentInstallationOK();
    EXPECT_EQ(health.ok, c.ok);
    EXPECT_EQ(health.error ? health.error->text() : "", c.error);
    EXPECT_EQ(IsTdAgentInstalled(), c.installed);
  }
}

// A machine with a healthy td-agent as the module's installation leaves it (that installation
// runs in OneMachineThroughItsWholeLife): its product, folders and live configuration, its
// service running in process 812, and the backend sending the same configuration.
void PlaceTdAgent(LogShipMachine& m) {
  // Mirrors what the installation in the life-cycle test leaves: one td-agent product, the
  // td-agent folder with embedded and etc, and the live configuration.
  testing::SetInstalledProducts(m.machine(), json::Value::array({{{"Name", "Td-agent v4.0.1"}, {"Version", "4.0.1"}}}));
  m.machine().WriteFile("C:/opt/td-agent/embedded/bin/.keep", "");
  m.machine().WriteFile(kTdAgentLiveConfig, kTdConf);
  // The service's ProcessId and the ruby.exe record share 812, so killing by the service's PID
  // finds that process.
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "fluentdwinsvc"}, {"DisplayName", "Fluentd Windows Service"},
                                                  {"State", "Running"}, {"StartMode", "Auto"}, {"ProcessId", 812}}}));
  testing::SetMachineRecords(m.machine(), "processes.json",
                             json::Value::array({{{"Name", "ruby.exe"}, {"ProcessId", 812}}}));
  // The backend sends the same configuration, so a run with nothing else changed issues no
  // command.
  m.SendTdAgent(kTdConf);
}

// Windows refuses every restart; the kill finds the service's process, or finds it gone.
TEST(TarnivexAgent, FailedReloadKillsAndRestartsOrAbortsTheRun) {
  // FailCommand makes every restart fail, including the one after the kill. With the kill working
  // the run ends after the second restart; with an empty process list the kill fails and no second
  // restart is tried.
  struct Case {
    bool kill_fails;
    std::vector<std::string> commands;
    std::string last_message;
  };
  const std::vector<Case> cases = {
      {false, {kRestart, kKillServiceCommand, kRestart}, "panic: Error restarting fluentwinsvc even after kill!"},
      {true, {kRestart, kKillServiceCommand}, "panic: Error killing WINSVC PID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kill_fails ? "kill fails" : "kill succeeds");
    LogShipMachine m;
    PlaceTdAgent(m);
    ModuleLogCapture log(TarnivexAgentLogger());
    m.shell().FailCommand(kRestart, "Service 'Fluentd Windows Service (fluentdwinsvc)' cannot be stopped due to the "
                                    "following error: Cannot stop fluentdwinsvc service on computer '.'.");
    // An empty process list means the PID taken from the service record no longer exists, so
    // taskkill fails.
    if (c.kill_fails) testing::SetMachineRecords(m.machine(), "processes.json", json::Value::array());
    const std::string changed = kTdConf + "# changed\n";
    m.SendTdAgent(changed);
    auto r = m.Run(true);
    // Code 3 is the panic level reached in both cases.
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(m.Commands(), c.commands);
    // The PID comes from the service record, so the same taskkill is attempted in both cases.
    EXPECT_THAT(m.Calls(), ElementsAre("taskkill /F /PID 812"));
    EXPECT_EQ(log.Messages().back(), c.last_message);
    EXPECT_THAT(log.Messages(), Contains("error: Restart not succesful! Killing WINSVC PID"));
    if (c.kill_fails) {
      EXPECT_THAT(log.Messages(), Contains("error: Kill service pid stdout: "));
    }
    // The new configuration was already live when the service would not restart.
    EXPECT_EQ(m.Read(kTdAgentLiveConfig), changed);
  }
}

TEST(TarnivexAgent, InstallerThatCannotBeFetchedOrVerifiedAbortsBeforeInstalling) {
  {
    // Nobody listens: 17 attempts with 16 pauses of 30 seconds.
    LogShipMachine m;
    ModuleLogCapture log(TarnivexAgentLogger());
    // Replaces the URL the constructor set with one where nothing answers, so every download
    // attempt fails to connect.
    auto settings = core::GetSettings();
    settings.repository_base_url = "https://127.0.0.1:1";
    core::SetSettings(settings);
    m.SendTdAgent(kTdConf);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 3);
    // Seventeen attempts give sixteen pauses of 30 s between them.
    EXPECT_EQ(m.Waits(), std::vector<std::chrono::milliseconds>(16, seconds(30)));
    EXPECT_THAT(log.Messages().back(), StartsWith("panic: Error acquiring signed td-agent: "));
    // The run panics before the installer command is ever issued.
    EXPECT_TRUE(m.Commands().empty());
  }
  {
    // A 404 page is saved as the installer and refused by the signature check.
    LogShipMachine m;
    ModuleLogCapture log(TarnivexAgentLogger());
    // No installer reply is set, so the server's 404 page is saved as the package and refused by
    // the signature check.
    m.SendTdAgent(kTdConf);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 3);
    // A reply that arrived is not retried, so no pause happens.
    EXPECT_TRUE(m.Waits().empty());
    EXPECT_THAT(log.Messages().back(), StartsWith("panic: Error acquiring signed td-agent: signature of "));
    EXPECT_TRUE(m.Commands().empty());
    auto temp = m.List(kDownloadsFolder);
    ASSERT_EQ(temp.size(), 1u);
    // The installer's working folder stays, but empty: the refused download is removed.
    EXPECT_TRUE(m.List(std::string(kDownloadsFolder) + "\\" + temp[0]).empty());
  }
}

TEST(TarnivexAgent, ConfigurationWrittenOnlyInPartIsNeverLoaded) {
  LogShipMachine m;
  PlaceTdAgent(m);
  ModuleLogCapture log(TarnivexAgentLogger());
  // Counted directly on the shell because UpdateTdAgent is called without Run.
  const auto commands = m.shell().Commands().size();
  // A file size limit cuts the temporary file short, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limit = previous;
  // A 16-byte limit against a 4096-byte configuration, so the temporary file is cut short.
  limit.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &limit);
  auto err = UpdateTdAgent(std::string(4096, '#'), "00042");
  // Restored at once, so the reads below and later tests can write whole files again.
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, SIG_DFL);

  // The call itself reports no error; the failed write shows only in the log record checked below.
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(m.Read(kTdAgentLiveConfig), kTdConf);
  EXPECT_EQ(m.shell().Commands().size(), commands);
  EXPECT_THAT(log.Messages(), Contains(StartsWith("error: cannot write updated conf temp file: ")));
  // The cut-short temporary file is not left in the td-agent folder.
  EXPECT_EQ(m.List("C:/opt/td-agent"), (std::vector<std::string>{"embedded", "etc"}));
}

TEST(TarnivexAgent, ComponentStateFromTheServiceManager) {
  struct Case {
    json::Value services;
    int state;
    std::string error;
  };
  // Puts a running "Other" service first, so the lookup has to pick the record by its name rather
  // than by position.
  auto one = [](const std::string& name, const std::string& state) {
    return json::Value::array({{{"Name", "Other"}, {"State", "Running"}}, {{"Name", name}, {"State", state}}});
  };
  // Expected states: running 0, paused or start pending 2, absent 3. A service whose name only
  // starts with the component's is found in the list but fails to open, giving state 1 with the
  // service manager's error.
  const std::vector<Case> cases = {
      {one("TarnivEX-Vondo", "Running"), 0, ""},
      {one("TarnivEX-Vondo", "Paused"), 2, ""},
      {one("TarnivEX-Vondo", "Start Pending"), 2, ""},
      {one("Other2", "Running"), 3, ""},
      {one("TarnivEX-Vondo-Helper", "Running"), 1,
       std::string("Error during service opening: ") + platform::kServiceDoesNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services.dump());
    testing::SimMachine machine;
    testing::SetMachineRecords(machine, "services.json", c.services);
    auto status = IsVondoCorrectlyInstalled("00042");
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.error ? status.error->text() : "", c.error);
  }
}

TEST(TarnivexAgent, DigestFileEndsItsDigestAtWhiteSpace) {
  testing::SimMachine machine;
  const std::string exe = "MZ build";
  const std::string hex = Sha256Hex(exe);
  std::string upper = hex;
  // An upper-case copy of the digest, which must compare equal as well.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  machine.WriteFile("C:/x/a.exe", exe);
  // The digest ends at the first white space (spaces, a newline, CRLF or a tab); a different
  // digest or an empty file compares unequal without being an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {hex + "  TarnivEX-Vondo-signed.exe\n", true},
      {upper, true},
      {hex + "\n", true},
      {hex + "\r\n", true},
      {hex + "\tname", true},
      {Sha256Hex("other") + "  a.exe", false},
      {"", false},
  };
  for (const auto& [text, equal] : cases) {
    SCOPED_TRACE(text);
    machine.WriteFile("C:/x/a.sha256", text);
    auto compared = IsEqualShaAndExe(machine.Path("C:/x/a.sha256"), machine.Path("C:/x/a.exe"), "");
    EXPECT_EQ(compared.error, std::nullopt);
    EXPECT_EQ(compared.equal, equal);
  }
  // A missing digest file or a missing executable is an error, not an unequal result.
  EXPECT_NE(IsEqualShaAndExe(machine.Path("C:/x/missing"), machine.Path("C:/x/a.exe"), "").error, std::nullopt);
  EXPECT_NE(IsEqualShaAndExe(machine.Path("C:/x/a.sha256"), machine.Path("C:/x/missing"), "").error, std::nullopt);
}

TEST(TarnivexAgent, RefusedComponentBuildIsNeverInstalled) {
  struct Case {
    std::string name;
    bool tamper;
    std::optional<std::string> digest;
    std::string error;
  };
  // A tampered image fails the signature check; a correct image with the wrong digest fails the
  // checksum comparison. Both count as the installation step, code 9.
  const std::vector<Case> cases = {
      {"tampered", true, std::nullopt, "signature of "},
      {"digest mismatch", false, Sha256Hex("another build") + "  TarnivEX-Vondo-signed.exe\n", kVondoChecksumMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    const std::string image = m.Signed(testing::VondoImagePayload("1.0"));
    m.ServeVondo(c.tamper ? testing::TamperImage(image) : image, c.digest);
    m.SendVondo(kVondoConf);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, 9);
    EXPECT_THAT(r.ErrMessage, StartsWith(c.error));
    EXPECT_TRUE(m.Calls().empty());
    // Neither refused build leaves anything in the component's folder, and no service record is
    // created.
    EXPECT_TRUE(m.List(kVondoFolder).empty());
    EXPECT_EQ(m.Service(kVondoService), nullptr);
  }
}

// A machine with the component installed and running at build 1.0, by the module.
std::string InstallVondoThroughTheModule(LogShipMachine& m) {
  // Installs build 1.0 through an enabled run and returns its bytes, so callers can compare the
  // executable after later runs.
  const std::string v1 = m.Signed(testing::VondoImagePayload("1.0"));
  m.ServeVondo(v1);
  m.SendVondo(kVondoConf);
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  return v1;
}

TEST(TarnivexAgent, BuildThatWillNotStartIsRolledBack) {
  LogShipMachine m;
  const std::string v1 = InstallVondoThroughTheModule(m);
  const std::string digest = m.Read(kVondoDigestFile);
  // A 2.0 build whose start fails, served as a new build.
  m.ServeVondo(m.Signed(testing::VondoImagePayload("2.0", /*nostart=*/true)));
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 8);
  // Exit 8 is the update step's code; the message is the failed start's exit status.
  EXPECT_EQ(r.ErrMessage, "exit status 1");
  // Stop 1.0, the failed start of 2.0, then 1.0 started again: the rollback happens within the
  // same run.
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: stop", "vondo 2.0 nostart: start", "vondo 1.0: start"));
  EXPECT_EQ(m.Read(kVondoExecutable), v1);
  // The digest file is restored as well, so the next run still sees 1.0 as the installed build.
  EXPECT_EQ(m.Read(kVondoDigestFile), digest);
  EXPECT_EQ(m.Service(kVondoService)["State"], "Running");
  EXPECT_EQ(m.Service(kVondoService)["Version"], "1.0");
  EXPECT_EQ(m.List(kVondoFolder),
            (std::vector<std::string>{"TarnivEX-Vondo-signed.exe", "TarnivEX-Vondo-signed.exe.sha256", "conf.json"}));
}

TEST(TarnivexAgent, MissingComponentConfigurationIsWritten) {
  LogShipMachine m;
  InstallVondoThroughTheModule(m);
  // Deleting only the configuration file: the build is unchanged, so the one expected call is a
  // restart.
  std::filesystem::remove(m.machine().Path(kVondoConfigFile));
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: restart"));
  EXPECT_EQ(m.Read(kVondoConfigFile), kVondoConf);
}

TEST(TarnivexAgent, UpdateWithoutItsWorkingFolderReturnsAnError) {
  LogShipMachine m;
  // The service record says the component is running, but its folder does not exist, so the update
  // cannot create its working folder inside it.
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "TarnivEX-Vondo"}, {"State", "Running"}}}));
  // Before, this ended the whole process; now it is this module's failure alone.
  auto err = UpdateVondo("00042");
  ASSERT_NE(err, std::nullopt);
  // The message carries Windows' own "path not found" text after the prefix.
  EXPECT_THAT(err->text(), StartsWith("Error during Vondo update directory creation: "));
  EXPECT_THAT(err->text(), HasSubstr("The system cannot find the path specified."));
}

TEST(TarnivexAgent, FailedUninstallVerbKeepsTheFolders) {
  LogShipMachine m;
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "TarnivEX-Vondo"}, {"State", "Stopped"}}}));
  m.machine().WriteFile(kVondoConfigFile, kVondoConf);
  // An executable that is not an image, so the uninstall verb cannot run.
  m.machine().WriteFile(kVondoExecutable, "not an image");
  auto r = m.Run(false);
  // Code 10 is the uninstall step's; the configuration file is kept because the folders are only
  // deleted after the verb succeeds.
  EXPECT_EQ(r.ExitCode, 10);
  EXPECT_THAT(r.ErrMessage, StartsWith("Error during Vondo uninstallingexec: "));
  EXPECT_TRUE(m.Exists(kVondoConfigFile));
}

// Each component verb that fails gives the code of the step it belongs to, and the step
// leaves the component as it was.
TEST(TarnivexAgent, FailingComponentVerbsHaveTheirCodes) {
  // The component as a machine has it: its build, digest file and configuration, its service.
  auto place = [](LogShipMachine& m, const std::string& payload, const std::string& state) {
    // Writes the build, a digest that matches it and the configuration, seeds the service record,
    // and serves the same build, so the repository's digest equals the local one and no update
    // happens unless a case serves another build.
    const std::string image = m.Signed(payload);
    m.machine().WriteFile(kVondoExecutable, image);
    m.machine().WriteFile(kVondoDigestFile, Sha256Hex(image) + "  TarnivEX-Vondo-signed.exe\n");
    m.machine().WriteFile(kVondoConfigFile, kVondoConf);
    testing::SetMachineRecords(m.machine(), "services.json",
                               json::Value::array({{{"Name", kVondoService}, {"State", state}}}));
    m.ServeVondo(image);
  };
  struct Case {
    std::string name;
    std::function<void(LogShipMachine&)> arrange;
    std::string conf;  // sent
    int64_t code;
    std::vector<std::string> calls;
    std::string logged;  // the step's own record, if it has one
  };
  // Restart fails 7, start fails 11, install fails 9 and a stop before an update fails 8. The
  // restart case sends a different configuration to cause its restart, and the stop case serves
  // 2.0 to cause an update.
  const std::vector<Case> cases = {
      {"restart on a new configuration",
       [&](LogShipMachine& m) { place(m, testing::VondoImagePayload("1.0", false, {"restart"}), "Running"); },
       R"({"outputs":[]})", 7, {"vondo 1.0 fail-restart: restart"}, ""},
      {"start of a stopped service",
       [&](LogShipMachine& m) { place(m, testing::VondoImagePayload("1.0", false, {"start"}), "Stopped"); }, kVondoConf,
       11, {"vondo 1.0 fail-start: start"}, ""},
      {"install",
       [](LogShipMachine& m) { m.ServeVondo(m.Signed(testing::VondoImagePayload("1.0", false, {"install"}))); },
       kVondoConf, 9, {"vondo 1.0 fail-install: install"}, "error: Error during Vondo installation"},
      {"stop before an update",
       [&](LogShipMachine& m) {
         place(m, testing::VondoImagePayload("1.0", false, {"stop"}), "Running");
         m.ServeVondo(m.Signed(testing::VondoImagePayload("2.0")));
       },
       kVondoConf, 8, {"vondo 1.0 fail-stop: stop"}, "error: Error during Vondo stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    c.arrange(m);
    // Taken before the run so the service records can be checked as unchanged afterwards.
    const auto services = m.Services();
    // Only the install case has no build on the machine, so the executable and folder checks are
    // skipped for it.
    const bool had_build = m.Exists(kVondoExecutable);
    const std::string build = had_build ? m.Read(kVondoExecutable) : "";
    ModuleLogCapture log(TarnivexAgentLogger());
    m.SendVondo(c.conf);
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, c.code);
    // The simulated verb's failure gives the same message in every case.
    EXPECT_EQ(r.ErrMessage, "exit status 5");
    EXPECT_EQ(m.Calls(), c.calls);
    if (!c.logged.empty()) {
      EXPECT_THAT(log.Messages(), Contains(c.logged));
    }
    EXPECT_EQ(m.Services(), services);
    if (had_build) {
      EXPECT_EQ(m.Read(kVondoExecutable), build);
      // No update folder is left behind.
      EXPECT_EQ(m.List(kVondoFolder), (std::vector<std::string>{"TarnivEX-Vondo-signed.exe",
                                                                "TarnivEX-Vondo-signed.exe.sha256", "conf.json"}));
    }
  }
}

TEST(TarnivexAgent, ServiceManagerFailureIsCodeOneBothWays) {
  LogShipMachine m;
  // A longer name holds the component's: found in the list, but no such service opens.
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "TarnivEX-Vondo-Helper"}, {"State", "Running"}}}));
  m.ServeVondo(m.Signed(testing::VondoImagePayload("1.0")));
  m.SendVondo(kVondoConf);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "install" : "uninstall");
    // Both install and uninstall stop at the service manager with code 1, before any call or
    // folder creation.
    auto r = m.Run(enabled);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.ErrMessage, std::string("Error during service opening: ") + platform::kServiceDoesNotExist);
    EXPECT_TRUE(m.Calls().empty());
    EXPECT_FALSE(m.Exists(kVondoFolder));
  }
}

TEST(TarnivexAgent, ComponentDownloadFailures) {
  // The digest file's repository path, the build's path with ".sha256" appended.
  const std::string sha = std::string(kVondoRepositoryPath) + ".sha256";
  struct Case {
    std::string name;
    bool installed;
    std::string refused;  // the repository path that answers 404
    bool serve_new_build;
    int64_t code;
    std::string logged;  // the record of the failing download, if it has one
  };
  // A fresh installation fails with 9 whether the build or its digest file is refused. An update
  // fails with 8: a refused repository digest logs no error, while a refused new build logs the
  // download error.
  const std::vector<Case> cases = {
      {"installation, build", false, kVondoRepositoryPath, false, 9, "error: Error during downloading vondo installer: "},
      {"installation, digest file", false, sha, false, 9, "error: Error during downloading vondo installer sha: "},
      {"update, repository digest", true, sha, false, 8, ""},
      {"update, new build", true, kVondoRepositoryPath, true, 8, "error: Error during downloading vondo installer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    std::vector<std::string> files;
    if (c.installed) {
      InstallVondoThroughTheModule(m);
      files = m.List(kVondoFolder);
      // A new build's digest file, while the build itself is missing.
      if (c.serve_new_build) m.ServeVondo(m.Signed(testing::VondoImagePayload("2.0")));
    } else {
      m.ServeVondo(m.Signed(testing::VondoImagePayload("1.0")));
      m.SendVondo(kVondoConf);
    }
    // Set after ServeVondo, so this reply replaces the one served for that path.
    m.fixture().server().SetReply(c.refused, Reply{.status = 404, .body = "not here"});
    ModuleLogCapture log(TarnivexAgentLogger());
    auto r = m.Run(true);
    EXPECT_EQ(r.ExitCode, c.code);
    // The HTTP status appears in the module's error message.
    EXPECT_THAT(r.ErrMessage, HasSubstr("404"));
    EXPECT_TRUE(m.Calls().empty());
    if (c.logged.empty()) {
      EXPECT_THAT(log.Messages(), Not(Contains(StartsWith("error: "))));
    } else {
      EXPECT_THAT(log.Messages(), Contains(StartsWith(c.logged)));
    }
    // Nothing half-fetched stays.
    EXPECT_EQ(m.List(kVondoFolder), files);
    if (c.installed) {
      // An update that fails its download leaves the old build running.
      EXPECT_EQ(m.Service(kVondoService)["State"], "Running");
    }
  }
}

// The exact console text expected after a panic when the operator is present.
constexpr char kOperatorMessage[] =
    "Something went really bad, now I'm going to panic, logs are here: "
    "C:/ProgramData/OrvakAgent/TarnivEX-Agent/TarnivEX_Agent.txt";

// The td-agent set-up steps that fail end the module run at the panic level, after telling the
// operator where the log is and waiting for Enter. Failures come from the machine: an installer
// that lays nothing out, a missing launcher, a service that goes away during the set-up's
// wait. The launcher's only failure signal is its error stream, so these also show that a
// set-up step fails on it.
TEST(TarnivexAgent, TdAgentSetUpFailuresTellTheOperatorAndAbort) {
  // As with -interactive: the pause waits for the operator's line.
  SetOperatorPresent(true);
  // arrange changes the machine before the run; during_wait runs at each 65 s wait with its index;
  // commands lists the expected shell commands; last_messages matches the final log records.
  struct Case {
    std::string name;
    std::function<void(LogShipMachine&)> arrange;
    std::function<void(LogShipMachine&, int wait)> during_wait;  // the set-up's two 65 s waits
    std::vector<std::string> commands;
    std::vector<::testing::Matcher<std::string>> last_messages;
  };
  // Serves a signed installer that only records the product, so the installation lays out no
  // folders.
  auto product_only = [](LogShipMachine& m) {
    m.ServeTdAgent(m.Signed(testing::InstallerImagePayload("Td-agent", "4.0.1")));
  };
  // Drops the fluentdwinsvc record and keeps all others.
  auto remove_service = [](LogShipMachine& m) {
    json::Value kept = json::Value::array();
    for (const auto& s : m.Services()) {
      if (s.value("Name", "") != "fluentdwinsvc") kept.push_back(s);
    }
    testing::SetMachineRecords(m.machine(), "services.json", kept);
  };
  // The first command holds the held package's generated path, so only its start is compared.
  const std::string install = "Start-Process";  // the installer command's start
  // First case: no folders, so creating the startup configuration fails after the installer.
  // Second: an etc folder exists but no launcher, so registering the service fails. Third: the
  // service vanishes during the first 65 s wait, so setting its options fails.
  const std::vector<Case> cases = {
      {"the installer lays out nothing", product_only, nullptr, {install},
       {"info: Creating service paths", "panic: Error creating empty startup config"}},
      {"no launcher",
       [&](LogShipMachine& m) {
         product_only(m);
         // Makes the configuration folder exist, so the run gets past the startup configuration
         // and fails at service registration instead.
         m.machine().WriteFile("C:/opt/td-agent/etc/td-agent/.keep", "");
       },
       nullptr, {install, kRegisterServiceCommand},
       {StartsWith("info: Win SVC creation stdout: "), "panic: Error installing td-agent svc"}},
      {"service gone before its options",
       nullptr,
       [&](LogShipMachine& m, int wait) {
         if (wait == 0) remove_service(m);
       },
       {install, kRegisterServiceCommand, kServiceOptionsCommand},
       {StartsWith("info: Win SVC config stdout: "), "panic: Error setting up td-agent svc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    m.ServeTdAgent(m.Signed(testing::TdAgentPackagePayload("4.0.1")));
    if (c.arrange) c.arrange(m);
    m.SendTdAgent(kTdConf);
    int waits = 0;
    // Wraps the current sleeper: the hook sees only 65 s waits and counts them, and every wait
    // still passes to the previous sleeper. The lambda captures previous by reference, and
    // previous is assigned before any wait can run.
    Sleeper previous = SetSleeper([&](std::chrono::milliseconds wait) {
      if (wait == seconds(65) && c.during_wait) c.during_wait(m, waits++);
      previous(wait);
    });
    ModuleLogCapture log(TarnivexAgentLogger());
    auto r = m.Run(true);
    // The sleeper is process-wide, so it is put back before the next case.
    SetSleeper(previous);
    EXPECT_EQ(r.ExitCode, 3);
    auto commands = m.Commands();
    ASSERT_EQ(commands.size(), c.commands.size());
    EXPECT_THAT(commands[0], StartsWith(install));
    EXPECT_THAT(std::vector(commands.begin() + 1, commands.end()),
                ::testing::ElementsAreArray(c.commands.begin() + 1, c.commands.end()));
    auto messages = log.Messages();
    ASSERT_GE(messages.size(), c.last_messages.size());
    // Only the final records are compared, as many as the case expects.
    EXPECT_THAT(std::vector(messages.end() - static_cast<long>(c.last_messages.size()), messages.end()),
                ::testing::ElementsAreArray(c.last_messages));
    EXPECT_EQ(m.Console(), kOperatorMessage);
    // One line read: the panic paused exactly once for Enter.
    EXPECT_EQ(m.ConsoleRead(), 1);
  }
  SetOperatorPresent(false);
}

// The start after a fresh installation: a service that is gone, or that will not start.
TEST(TarnivexAgent, TdAgentStartFailuresTellTheOperatorAndAbort) {
  // As with -interactive: the pause waits for the operator's line.
  SetOperatorPresent(true);
  // Each case seeds the service records and expects the commands issued before the abort and the
  // last two log records.
  struct Case {
    std::string name;
    json::Value services;
    std::vector<std::string> commands;
    std::vector<::testing::Matcher<std::string>> last_messages;
  };
  // With no service, enabling automatic start fails and start is never tried. A stopped, manual
  // service with a StartError passes the automatic start step and then fails to start, the reason
  // appearing in the panic message.
  const std::vector<Case> cases = {
      {"no service", json::Value::array(), {kAutoStartCommand},
       {"error: Error setting automatic startup of the td-agent service",
        AllOf(StartsWith("panic: "), HasSubstr("fluentdwinsvc"), EndsWith(std::string(": ") + kAutoStartCommand))}},
      {"a service that will not start",
       json::Value::array({{{"Name", "fluentdwinsvc"}, {"State", "Stopped"}, {"StartMode", "Manual"},
                            {"StartError", "The service did not respond in a timely fashion."}}}),
       {kAutoStartCommand, kStartCommand},
       {"error: Error starting td-agent service",
        AllOf(StartsWith("panic: "), HasSubstr("did not respond"), EndsWith(std::string(": ") + kStartCommand))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogShipMachine m;
    testing::SetMachineRecords(m.machine(), "services.json", c.services);
    ModuleLogCapture log(TarnivexAgentLogger());
    const size_t before = m.shell().Commands().size();
    // Called directly, the start step aborts by throwing ModuleAbort.
    EXPECT_THROW(StartTreasure("00042"), ModuleAbort);
    auto commands = m.shell().Commands();
    EXPECT_EQ(std::vector(commands.begin() + static_cast<long>(before), commands.end()), c.commands);
    auto messages = log.Messages();
    ASSERT_GE(messages.size(), c.last_messages.size());
    EXPECT_THAT(std::vector(messages.end() - static_cast<long>(c.last_messages.size()), messages.end()),
                ::testing::ElementsAreArray(c.last_messages));
    EXPECT_EQ(m.Console(), kOperatorMessage);
    EXPECT_EQ(m.ConsoleRead(), 1);
  }
  SetOperatorPresent(false);
}

TEST(TarnivexAgent, AServiceThatHangsOnItsRestartIsKilledAndRestarted) {
  LogShipMachine m;
  PlaceTdAgent(m);
  auto services = m.Services();
  for (auto& s : services) {
    if (s.value("Name", "") != "fluentdwinsvc") continue;
    s["ProcessId"] = 812;
    // StopError makes the restart hang, so the module kills the service's process and restarts it.
    s["StopError"] = "The service did not respond to the stop request in a timely fashion.";
  }
  testing::SetMachineRecords(m.machine(), "services.json", services);
  // Two ruby.exe processes; only the one whose PID the service record names may be killed.
  testing::SetMachineRecords(m.machine(), "processes.json",
                             json::Value::array({{{"Name", "ruby.exe"}, {"ProcessId", 812}},
                                                 {{"Name", "ruby.exe"}, {"ProcessId", 900}}}));
  ModuleLogCapture log(TarnivexAgentLogger());
  const std::string changed = kTdConf + "# changed\n";
  m.SendTdAgent(changed);
  auto r = m.Run(true);
  // Unlike the failed-reload test, the restart after the kill succeeds here, so the run ends with
  // exit 0.
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_EQ(m.Commands(), (std::vector<std::string>{kRestart, kKillServiceCommand, kRestart}));
  EXPECT_THAT(m.Calls(), ElementsAre("taskkill /F /PID 812"));
  EXPECT_THAT(log.Messages(), ::testing::IsSupersetOf({"error: Restart not succesful! Killing WINSVC PID",
                                                       "error: Restarting fluentwinsvc with new config after kill",
                                                       "error: Restarted fluentwinsvc with kill"}));
  EXPECT_EQ(log.Messages().back(), "info: update completed");
  EXPECT_EQ(m.Service("fluentdwinsvc")["State"], "Running");
  // Only the service's own process went.
  EXPECT_EQ(testing::MachineRecords(m.machine(), "processes.json"),
            json::Value::array({{{"Name", "ruby.exe"}, {"ProcessId", 900}}}));
  EXPECT_EQ(m.Read(kTdAgentLiveConfig), changed);
}

TEST(TarnivexAgent, UninstallRemovesTdAgentWithItsOldFolder) {
  LogShipMachine m;
  // Spooler is there to show that uninstall removes only the td-agent service.
  testing::SetMachineRecords(m.machine(), "services.json",
                             json::Value::array({{{"Name", "fluentdwinsvc"}, {"State", "Running"}, {"ProcessId", 812}},
                                                 {{"Name", "Spooler"}, {"State", "Running"}}}));
  testing::SetInstalledProducts(m.machine(), json::Value::array({{{"Name", "Td-agent v4.0.1"}}}));
  testing::SetMachineRecords(m.machine(), "processes.json",
                             json::Value::array({{{"Name", "ruby.exe"}, {"ProcessId", 812}}}));
  // The scheduled task the uninstall deletes with schtasks.
  testing::SetMachineRecords(m.machine(), "tasks.json", json::Value::array({{{"TaskName", "TarnivEXAgentUpdate"}}}));
  m.machine().WriteFile(kTdAgentLiveConfig, kTdConf);
  // An older copy of the td-agent folder, which uninstall removes as well.
  m.machine().WriteFile("C:/opt/td-agent.old/etc/td-agent/td-agent.conf", kTdConf);
  // A file that belongs to neither folder, so C:/opt itself must survive the uninstall.
  m.machine().WriteFile("C:/opt/keep.txt", "someone else's");
  ModuleLogCapture log(TarnivexAgentLogger());
  auto r = m.Run(false);
  EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
  EXPECT_THAT(m.Calls(), ElementsAre("sc stop fluentdwinsvc", "sc delete fluentdwinsvc", "taskkill /F /IM ruby.exe",
                                     "wmic product where name like '%Td-agent%' call uninstall /nointeractive",
                                     "schtasks /delete /tn TarnivEXAgentUpdate /f"));
  EXPECT_EQ(m.Services(), json::Value::array({{{"Name", "Spooler"}, {"State", "Running"}}}));
  EXPECT_TRUE(m.Products().empty());
  EXPECT_TRUE(testing::MachineRecords(m.machine(), "tasks.json").empty());
  EXPECT_EQ(m.List("C:/opt"), std::vector<std::string>{"keep.txt"});
  // The full log in order; the component was never installed, which yields a warning rather than
  // an error.
  EXPECT_THAT(log.Messages(),
              ElementsAre("info: Vondo ModuleUninstall called", "info: Starting TdAgent uninstallation",
                          "info: TdAgent service stopped and deleted successfully", "info: Starting ruby.exe kill",
                          "info: Uninstalling Td-agent through wmic",
                          "info: Removing opt folder",
                          // Closed to others before the delete, as the installer left them open.
                          AllOf(StartsWith("info: tightened "), EndsWith("/C/opt/td-agent: others could use it")),
                          AllOf(StartsWith("info: tightened "), EndsWith("/C/opt/td-agent.old: others could use it")),
                          "warning: TarnivEX-Vondo is not installed"));
}

// A folder under C:\ that another account owns (td-agent's, or the C:\opt above it, made
// first by a user) is never run from nor deleted: the update fails the module with the
// reason, and uninstall leaves the folder where it is.
TEST(TarnivexAgent, ATdAgentFolderAnotherAccountOwnsIsNeitherRunFromNorDeleted) {
  // chown to another uid needs root, so without it the test is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  // Either C:/opt or the td-agent folder itself belongs to another account, one case each.
  for (const std::string folder : {"C:/opt", "C:/opt/td-agent"}) {
    SCOPED_TRACE(folder);
    LogShipMachine m;
    PlaceTdAgent(m);
    ModuleLogCapture log(TarnivexAgentLogger());
    const auto host = m.machine().Path(folder);
    // uid 4242 is the owner named in the reason text below.
    ASSERT_EQ(::chown(host.c_str(), 4242, 4242), 0);
    const std::string reason = "C:/opt/td-agent cannot be made safe to run from: " + host.string() +
                               " is owned by another account (uid 4242)";
    m.SendTdAgent(kTdConf + "# changed\n");
    auto r = m.Run(true);
    // The update fails with code 1 and the reason as its message, before any shell command, so the
    // live configuration is unchanged.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.ErrMessage, reason);
    EXPECT_TRUE(m.Commands().empty());
    EXPECT_EQ(m.Read(kTdAgentLiveConfig), kTdConf);
    EXPECT_EQ(log.Messages().back(), "error: " + reason);

    // Uninstall still exits 0, but the folder and its configuration stay where they are.
    r = m.Run(false);
    EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
    EXPECT_TRUE(m.Exists(kTdAgentLiveConfig));
    const auto messages = log.Messages();
    const auto removing = std::find(messages.begin(), messages.end(), "info: Removing opt folder");
    ASSERT_NE(removing, messages.end());
    ASSERT_NE(removing + 1, messages.end());
    // The reason is logged as an error right after the folder removal starts.
    EXPECT_EQ(*(removing + 1), "error: " + reason);
  }
}

// A user made the folder before the package ran: the installation stops before the launcher
// in it runs.
TEST(TarnivexAgent, AFreshInstallationIntoAFolderAUserMadeStopsBeforeItsLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  LogShipMachine m;
  const auto host = m.machine().Path("C:/opt/td-agent");
  // Made and given away before the installer runs, as a user could do.
  std::filesystem::create_directories(host);
  ASSERT_EQ(::chown(host.c_str(), 4242, 4242), 0);
  m.ServeTdAgent(m.Signed(testing::TdAgentPackagePayload("4.0.1")));
  m.SendTdAgent(kTdConf);
  ModuleLogCapture log(TarnivexAgentLogger());
  auto r = m.Run(true);
  EXPECT_EQ(r.ExitCode, 3);
  auto commands = m.Commands();
  // Only the installer command ran; the run panics before the launcher in the folder runs.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], StartsWith("Start-Process"));
  EXPECT_EQ(log.Messages().back(), "panic: C:/opt/td-agent cannot be made safe to run from: " + host.string() +
                                       " is owned by another account (uid 4242)");
}

// Downloads changed by someone else after their check: td-agent's package is refused before
// it runs; the component's build is put in place from the held file itself, so a swapped name
// never reaches it, and a rewrite of its bytes is refused.
TEST(TarnivexAgent, DownloadsChangedAfterTheirCheckNeverRun) {
  // Two kinds of change after the check: the file's bytes rewritten in place, or the file replaced
  // by a different one under the same name.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "swapped");
    // The reason text the module's message is expected to contain for each kind of change.
    const std::string why = in_place ? "changed after it was checked" : "is no longer the file that was checked";
    {
      LogShipMachine m;
      ModuleLogCapture log(TarnivexAgentLogger());
      m.ServeTdAgent(m.Signed(testing::TdAgentPackagePayload("4.0.1")));
      m.SendTdAgent(kTdConf);
      // Kept alive for the whole Run, so the change happens during it.
      SwapAfterCheck swap(m.machine(), in_place);
      auto r = m.Run(true);
      // td-agent's package is refused either way, before any command runs and before any product
      // is installed.
      EXPECT_EQ(r.ExitCode, 3);
      EXPECT_TRUE(m.Commands().empty());
      EXPECT_THAT(log.Messages().back(), AllOf(StartsWith("panic: Error acquiring signed td-agent: "), HasSubstr(why)));
      EXPECT_TRUE(m.Products().empty());
      auto left = m.List(kDownloadsFolder);
      // Only the installer's working folder remains, and it is empty.
      ASSERT_EQ(left.size(), 1u);  // the installer's working folder, empty
      EXPECT_TRUE(m.List(std::string(kDownloadsFolder) + "\\" + left[0]).empty());
    }
    {
      LogShipMachine m;
      const std::string v1 = m.Signed(testing::VondoImagePayload("1.0"));
      m.ServeVondo(v1);
      m.SendVondo(kVondoConf);
      // Same kinds of change against the component's download.
      SwapAfterCheck swap(m.machine(), in_place);
      auto r = m.Run(true);
      // A rewrite of the held file's bytes is refused as an installation failure, code 9; a
      // swapped name never reaches the build, so the checked bytes are installed.
      if (in_place) {
        EXPECT_EQ(r.ExitCode, 9);
        EXPECT_THAT(r.ErrMessage, HasSubstr(why));
        EXPECT_TRUE(m.Calls().empty());
        EXPECT_TRUE(m.List(kVondoFolder).empty());
      } else {
        EXPECT_EQ(r.ExitCode, 0) << r.ErrMessage;
        EXPECT_EQ(m.Read(kVondoExecutable), v1);
        EXPECT_THAT(m.Calls(), ElementsAre("vondo 1.0: install"));
      }
      // Every held download is gone once the run ends, whether it was installed or refused.
      EXPECT_TRUE(NoDownloadLeft(m.machine()));
    }
  }
}

}  // namespace
}  // namespace orvak::modules
