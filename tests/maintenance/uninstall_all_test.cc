/*
 * Tests UninstallAll and AgentSelfDestruction. UninstallAll first runs each registered module's
 * uninstaller through the runner and logs its hope that all are gone. It then sends one tracking
 * event, removes the updater's scheduled task with schtasks.exe, deletes both agent directories,
 * and starts a detached PowerShell deleter. Finally it calls exit_process with 0 after the tracker
 * has been flushed. The fixture fills a simulated machine with agent files and a PowerShell shim
 * that records its arguments. Each test installs its own schtasks.exe shim with the output and
 * status it needs.
 */
#include "maintenance/uninstall_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/error_tracking.h"
#include "core/execution.h"
#include "core/locations.h"
#include "core/settings.h"
#include "modules/registry.h"
#include "tests/support/fake_error_tracker.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

namespace orvak::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty list, since getline fails at once.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message of each captured log line, with its level.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // A missing level or msg key becomes an empty string.
    auto v = json::Value::parse(line);
    out.push_back(v.value("level", "") + ": " + v.value("msg", ""));
  }
  return out;
}

// Records the uninstall calls; some fail or throw.
struct Calls {
  std::mutex mu;
  std::vector<std::string> names;
};

class FakeModule : public modules::Submodule {
 public:
  enum class Outcome { kOk, kError, kThrow };
  FakeModule(std::string name, Outcome outcome, std::shared_ptr<Calls> calls)
      : name_(std::move(name)), outcome_(outcome), calls_(std::move(calls)) {}
  // Uninstalling must never initialise a module, so this reports an error if it is ever reached.
  modules::ModuleResult ModuleInit(modules::SubmoduleConfig) override { return {Error("not expected"), 9}; }
  std::string ModuleName() const override { return name_; }
  modules::ModuleResult ModuleUninstall(modules::SubmoduleConfig config) override {
    {
      std::lock_guard lock(calls_->mu);
      // Recorded before the outcome is acted on, so modules that fail or throw still count as
      // called.
      calls_->names.push_back(name_ + " for " + config.AgentState.MachineID);
    }
    if (outcome_ == Outcome::kThrow) throw std::runtime_error("uninstaller crashed");
    if (outcome_ == Outcome::kError) return {Error("cannot remove the tool"), 4};
    return {};
  }

 private:
  std::string name_;
  Outcome outcome_;
  std::shared_ptr<Calls> calls_;
};

class UninstallAllTest : public ::testing::Test {
 protected:
  // The fixture puts the state, certificate, updater log, updater binary and a module config under
  // both agent directories, so deletion has real files to remove.
  UninstallAllTest() {
    machine_.InstallAgentDirs();
    machine_.WriteState(state_);
    machine_.WriteFile(core::kAgentCertFile, "certificate");
    machine_.WriteFile("C:/ProgramData/OrvakAgent/log/orvakagent-updater.exe.log", "{}\n");
    machine_.WriteFile("C:/Program Files/OrvakAgent/orvakagent-updater.exe", "the updater");
    machine_.WriteFile("C:/Program Files/OrvakAgent/TarnivEX-Vondo/conf.json", "{}");
    fs::create_directories(Records());
    // The delayed deleter records its arguments, one per line, once it has them all.
    machine_.AddTool("powershell",
                     "#!/bin/sh\n"
                     "out=\"$ORVAK_SIM_ROOT/records/powershell.args\"\n"
                     ": > \"$out.tmp\"\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                     "mv \"$out.tmp\" \"$out\"\n");
  }

  fs::path Records() const { return machine_.root() / "records"; }

  // schtasks.exe that records its arguments and answers as given.
  void InstallSchtasks(const std::string& out, const std::string& err, int status) {
    // out and err are pasted between single quotes in the script, so they must not contain a
    // single quote themselves.
    machine_.AddTool("schtasks.exe", "#!/bin/sh\n"
                                     "printf '%s\\n' \"$@\" > \"$ORVAK_SIM_ROOT/records/schtasks.args\"\n"
                                     "printf '%s' '" + out + "'\n"
                                     "printf '%s' '" + err + "' >&2\n"
                                     "exit " + std::to_string(status) + "\n");
  }

  // The deleter runs detached: its record appears some time after the start.
  std::vector<std::string> DeleterArguments() {
    const fs::path record = Records() / "powershell.args";
    // Polls up to 1000 times at 10 ms, about 10 s in all. If the record never appears, Lines
    // returns an empty list.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Lines(record);
  }

  bool AgentDirsGone() const {
    return !machine_.Exists("C:/ProgramData/OrvakAgent") && !machine_.Exists("C:/Program Files/OrvakAgent");
  }

  testing::SimMachine machine_;
  // MachineID m-4711 shows up in each module call record and in the tracking event.
  core::AgentState state_{.MachineID = "m-4711", .Enabled = true, .Name = "host-9", .UpdateChannel = "production"};
};

TEST_F(UninstallAllTest, FixedArguments) {
  EXPECT_THAT(TaskRemovalArguments(), ElementsAre("/Delete", "/F", "/TN", "OrvakBrovixMLUpdater"));
  // The deleter waits 15 seconds, then deletes the updater binary and both directories
  // recursively. Each path is one quoted argument.
  EXPECT_THAT(DelayedDeleterArguments(),
              ElementsAre("sleep", "15", ";", "del", "\"C:/Program Files/OrvakAgent/orvakagent-updater.exe\"", "-force",
                          ";", "del", "\"C:/ProgramData/OrvakAgent/\"", "-recurse", "-force", ";", "del",
                          "\"C:/Program Files/OrvakAgent/\"", "-recurse", "-force"));
}

TEST_F(UninstallAllTest, UninstallsEverythingReportsAndExitsWithZero) {
  testing::TestCa ca;
  testing::FakeErrorTracker tracker(ca);
  // The service takes its time: only a flush before the exit sees the answer.
  tracker.SetReply(testing::Reply{.delay = std::chrono::milliseconds(300)});
  machine_.AddHost("errors.orvak.test");
  machine_.SetTrustedRoots(ca.cert_pem());
  // Settings are process-wide, so they are saved here and restored after the run. The production
  // environment and the tracker's DSN turn reporting on.
  const core::Settings saved = core::GetSettings();
  core::Settings settings = saved;
  settings.environment = "PRODUCTION";
  settings.dsn = tracker.Dsn();
  core::SetSettings(settings);
  // Initialised after the settings change, so both pick up the new DSN.
  ASSERT_EQ(core::InitExecution(), std::nullopt);
  ASSERT_EQ(core::InitErrorTracking(), std::nullopt);
  testing::CoreLogCapture log;
  InstallSchtasks("SUCCESS: The scheduled task \"OrvakBrovixMLUpdater\" was successfully deleted.\n", "", 0);

  auto calls = std::make_shared<Calls>();
  modules::Registry registry;
  for (const char* name : modules::kKnownModules) {
    // One module throws and one returns an error, while the rest succeed. The run must still call
    // every module and exit with 0.
    auto outcome = std::string(name) == "tarnivex-agent" ? FakeModule::Outcome::kThrow
                   : std::string(name) == "nsclient"     ? FakeModule::Outcome::kError
                                                         : FakeModule::Outcome::kOk;
    // Captures by value, so each factory call builds a fresh FakeModule that shares the one Calls
    // record.
    registry.Register(name, [=] { return std::make_shared<FakeModule>(name, outcome, calls); });
  }
  std::vector<int> exits;
  size_t answers_at_exit = 0;
  UninstallAll(state_, {.runner = {.registry = &registry},
                        .exit_process = [&](int status) {
                          exits.push_back(status);
                          answers_at_exit = tracker.server().RepliesDone();
                        }});
  // Tracking and settings are reset before any ASSERT can return, so later tests start clean.
  core::ResetErrorTracking();
  core::SetSettings(saved);

  EXPECT_THAT(exits, ElementsAre(0));
  // Flushed before the exit.
  EXPECT_EQ(answers_at_exit, 1u);
  auto events = tracker.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message(), "Self destruction start on machine m-4711");

  std::vector<std::string> want_calls;
  for (const char* name : modules::kKnownModules) want_calls.push_back(std::string(name) + " for m-4711");
  // Every module was called, in kKnownModules order, even after one threw.
  EXPECT_THAT(calls->names, ElementsAreArray(want_calls));

  auto messages = Messages(log.Lines());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "info: Uninstalling all modules");
  auto hope = std::find(messages.begin(), messages.end(), "info: I hope all modules are uninstalled");
  ASSERT_NE(hope, messages.end());
  // The failures were the runner's to log, before the hope.
  EXPECT_TRUE(std::any_of(messages.begin(), hope, [](const std::string& m) { return m.find("cannot remove the tool") != std::string::npos; }));
  EXPECT_THAT(std::vector<std::string>(hope, messages.end()),
              ElementsAre("info: I hope all modules are uninstalled", "info: Starting agent self destruction",
                          "info: Scheduled task successfully removed"));

  // The shim saw exactly the fixed task-removal arguments, one per line.
  EXPECT_THAT(Lines(Records() / "schtasks.args"), ElementsAre("/Delete", "/F", "/TN", "OrvakBrovixMLUpdater"));
  EXPECT_THAT(DeleterArguments(), ElementsAreArray(DelayedDeleterArguments()));
  EXPECT_TRUE(AgentDirsGone());
}

TEST_F(UninstallAllTest, TaskRemovalOutcomes) {
  struct Case {
    std::string name;
    bool tool_present;
    std::string out, err;
    int status;
    // want is the second log line expected after the start message. tool_present false leaves
    // schtasks.exe absent.
    std::string want;
  } cases[] = {
      {"english success", true, "SUCCESS: The scheduled task \"OrvakBrovixMLUpdater\" was successfully deleted.\n", "",
       0, "info: Scheduled task successfully removed"},
      // Only the English word counts.
      {"german success", true, "ERFOLGREICH: Die geplante Aufgabe wurde erfolgreich entfernt.\n", "", 0,
       "warning: Error while removing scheduled task. Command output: ERFOLGREICH: Die geplante Aufgabe wurde "
       "erfolgreich entfernt.\n"},
      {"no such task", true, "", "ERROR: The system cannot find the file specified.\n", 1,
       "warning: Error while removing scheduled task. Command output: ERROR: The system cannot find the file "
       "specified.\n"},
      {"tool missing", false, "", "", 0, "warning: Error while removing scheduled task. Command output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreLogCapture log;
    // Each case recreates the directories, since the previous case deleted them.
    machine_.InstallAgentDirs();
    machine_.WriteFile("C:/ProgramData/OrvakAgent/.machine_state", "{}");
    // Removing the old record makes DeleterArguments wait for this case's deleter, not read the
    // last one.
    fs::remove(Records() / "powershell.args");
    fs::remove(machine_.MachineDir() / "bin" / "schtasks.exe");
    if (c.tool_present) InstallSchtasks(c.out, c.err, c.status);

    // Called directly, without module uninstalls or an exit.
    AgentSelfDestruction(state_);
    // Status 0 alone is not success: the German case exits 0 yet logs a warning. The warning
    // quotes the tool's output whether it came on stdout or stderr.
    EXPECT_THAT(Messages(log.Lines()), ElementsAre("info: Starting agent self destruction", c.want));
    // The task outcome, even a missing tool, never stops the directory removal or the deleter.
    EXPECT_TRUE(AgentDirsGone());
    EXPECT_THAT(DeleterArguments(), ElementsAreArray(DelayedDeleterArguments()));
  }
}

// With the PowerShell shim removed, starting the detached deleter fails, and UninstallAll throws
// core::SafetyStop instead of exiting.
TEST_F(UninstallAllTest, NoPowerShellIsASafetyStop) {
  testing::CoreLogCapture log;
  InstallSchtasks("SUCCESS: deleted.\n", "", 0);
  fs::remove(machine_.MachineDir() / "bin" / "powershell");
  modules::Registry empty;  // nothing to uninstall: the runner logs and goes on
  std::vector<int> exits;
  try {
    // Reaching the next line would mean no SafetyStop was thrown.
    UninstallAll(state_, {.runner = {.registry = &empty}, .exit_process = [&](int s) { exits.push_back(s); }});
    FAIL() << "no safety stop";
  } catch (const core::SafetyStop& stop) {
    EXPECT_EQ(std::string(stop.what()),
              "Safety panic Brovix:Panic while running StartDetached: exec: \"powershell\": executable file not found "
              "in %PATH%");
  }
  // The throw comes before exit_process, so it is never called.
  EXPECT_THAT(exits, IsEmpty());
  // Task and directories were already gone when the stop came.
  EXPECT_THAT(Lines(Records() / "schtasks.args"), ElementsAre("/Delete", "/F", "/TN", "OrvakBrovixMLUpdater"));
  EXPECT_TRUE(AgentDirsGone());
  auto messages = Messages(log.Lines());
  ASSERT_FALSE(messages.empty());
  // The last log line is the error about the failed start.
  EXPECT_THAT(messages.back(), HasSubstr("error: Panic while running StartDetached: "));
}

TEST_F(UninstallAllTest, TheRealExitEndsTheProcessWithStatusZero) {
  // The threadsafe style re-executes the test binary for the child instead of forking the current
  // process, which may already run threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InstallSchtasks("SUCCESS: deleted.\n", "", 0);
  modules::Registry empty;
  // Without exit_process the default exit ends the child process, and its status must be 0.
  EXPECT_EXIT(UninstallAll(state_, {.runner = {.registry = &empty}}), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvak::maintenance
