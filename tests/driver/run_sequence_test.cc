/*
 * Tests for RunGuarded, each driving it through a fresh Fakes whose Operations lambdas log every
 * call name in order and return results or errors set on its fields beforehand. Assertions then
 * read back the call sequence, the reports pushed, the states committed, the captured messages,
 * the log lines and the exit status. Run builds a new Operations set for each run, feeds the given
 * input and keeps whatever the run wrote as prompt.
 */
#include "driver/run_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/log.h"
#include "tests/support/log_capture.h"

namespace orvak::driver {
namespace {

using backend::AgentBackendConf;
using backend::SubmoduleResult;
using core::AgentState;

// Fake operations that record what the run called, in order.
struct Fakes {
  // One name per invoked operation, in call order; CaptureMessage writes to messages instead, so
  // sequences never list it.
  std::vector<std::string> calls;
  // Enabled starts true, so a default run takes the enabled road; the "m-1" here is the ID the
  // disable messages and log lines carry.
  AgentState stored{"m-1", true, "pc", "production"};
  // Each stays empty for success; setting one to an Error makes only the matching operation fail
  // with it.
  MaybeError load_error, update_error, renew_check_error, expire_check_error, renew_error, conf_error, parse_error,
      push_error, commit_error;
  std::string modules_throw;  // RunModules throws a plain exception with this text
  bool renew_needed = false, expired = false;
  // MachineID matches stored, so disabling this conf uninstalls; the 60 is what ManageStartupInfo
  // receives, and the one module keeps RunModules' m.at(0) valid.
  AgentBackendConf conf{"m-1", 7, true, "production", 60, {{"hello-world", "d", "https://x/conf"}}};
  ExitCodeResult startup;
  backend::EnabledResult enabled{true, std::nullopt};
  backend::CheckResult activation;
  std::vector<std::string> messages;
  std::vector<AgentState> commits;
  // One entry per PushExecution or PushCoreExecutionAndPanic call; the panic kind records no
  // results.
  struct Pushed {
    int64_t code;
    std::vector<SubmoduleResult> results;
    MaybeError error;
  };
  std::vector<Pushed> pushes;

  // The lambdas capture this, so the Fakes must outlive the returned Operations, which Run
  // guarantees by using them within one call.
  Operations Ops() {
    Operations ops;
    ops.LoadState = [this] {
      calls.push_back("LoadState");
      // On failure an empty AgentState goes back with the error instead of stored.
      return load_error ? core::LoadResult{AgentState{}, load_error} : core::LoadResult{stored, std::nullopt};
    };
    ops.FixState = [this](AgentState s) {
      calls.push_back("FixState");
      return core::LoadResult{s, std::nullopt};
    };
    ops.UpdateSelf = [this](AgentState) {
      calls.push_back("UpdateSelf");
      return update_error;
    };
    ops.IsCertRenewNeeded = [this](AgentState) {
      calls.push_back("IsCertRenewNeeded");
      return backend::CheckResult{renew_needed, renew_check_error};
    };
    ops.IsCertExpired = [this](AgentState) {
      calls.push_back("IsCertExpired");
      return backend::CheckResult{expired, expire_check_error};
    };
    ops.RenewCertificate = [this] {
      calls.push_back("RenewCertificate");
      return renew_error;
    };
    ops.CaptureMessage = [this](const std::string& m) { messages.push_back(m); };
    ops.CommitState = [this](AgentState s) {
      calls.push_back("CommitState");
      commits.push_back(s);
      return commit_error;
    };
    ops.GetAgentConf = [this](AgentState) {
      calls.push_back("GetAgentConf");
      return conf_error ? backend::AgentConfResult{{}, conf_error} : backend::AgentConfResult{conf, std::nullopt};
    };
    ops.ParseAgentConf = [this](AgentState, const AgentBackendConf&) {
      calls.push_back("ParseAgentConf");
      return parse_error;
    };
    ops.UninstallAll = [this](AgentState) {
      calls.push_back("UninstallAll");
      // Throwing ends the run at once, which is why tests see UninstallAll last and no report
      // pushed.
      throw std::runtime_error("process ended by uninstall-all");
    };
    ops.ManageStartupInfo = [this](AgentState, int64_t minutes) {
      calls.push_back("ManageStartupInfo " + std::to_string(minutes));
      return startup;
    };
    ops.RunModules = [this](const std::vector<backend::AgentModule>& m, AgentState) {
      calls.push_back("RunModules");
      if (!modules_throw.empty()) throw std::runtime_error(modules_throw);
      // One result named after the first module with type "I"; m.at throws on an empty list.
      return std::vector<SubmoduleResult>{{m.at(0).ModuleName, 1, 0, "I", ""}};
    };
    ops.RetriveUninstallModules = [this](const std::vector<backend::AgentModule>&) {
      calls.push_back("RetriveUninstallModules");
      // Always one module to uninstall, so the enabled road's report gains exactly one "U" entry.
      return std::vector<backend::AgentModule>{{"winrm", "Module disabled", ""}};
    };
    ops.RunUninstallModules = [this](const std::vector<backend::AgentModule>& m, AgentState) {
      calls.push_back("RunUninstallModules");
      return std::vector<SubmoduleResult>{{m.at(0).ModuleName, 1, 0, "U", ""}};
    };
    ops.PushExecution = [this](AgentState, int64_t code, const std::vector<SubmoduleResult>& r, const MaybeError& e) {
      calls.push_back("PushExecution");
      pushes.push_back({code, r, e});
      return push_error;
    };
    ops.PushCoreExecutionAndPanic = [this](AgentState, int64_t code, const Error& e) {
      calls.push_back("PushCoreExecutionAndPanic");
      pushes.push_back({code, {}, e});
      // Records the core entry and then throws SafetyStop with the error text, leaving the guard
      // to end the run with status 1.
      throw core::SafetyStop(e.text());
    };
    ops.CheckIfEnabled = [this](AgentState) {
      calls.push_back("CheckIfEnabled");
      return enabled;
    };
    ops.CheckActivation = [this](AgentState) {
      calls.push_back("CheckActivation");
      return activation;
    };
    return ops;
  }

  // The input stream answers the interactive prompt; everything RunGuarded writes is kept in
  // prompt.
  int Run(bool interactive = false, std::string input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    int status = RunGuarded(Ops(), RunOptions{.interactive = interactive}, in, out);
    prompt = out.str();
    return status;
  }
  std::string prompt;
};

using Calls = std::vector<std::string>;

// Three results: the startup entry, then RunModules' "I" entry, then RunUninstallModules' "U"
// entry.
TEST(RunSequence, EnabledRoadRunsEveryStepAndReportsInOrder) {
  Fakes f;
  EXPECT_EQ(f.Run(), 0);
  EXPECT_EQ(f.calls, (Calls{"LoadState", "FixState", "UpdateSelf", "IsCertRenewNeeded", "GetAgentConf",
                            "ParseAgentConf", "ManageStartupInfo 60", "RunModules", "RetriveUninstallModules",
                            "RunUninstallModules", "PushExecution"}));
  ASSERT_EQ(f.pushes.size(), 1u);
  EXPECT_EQ(f.pushes[0].code, 0);
  EXPECT_FALSE(f.pushes[0].error);
  ASSERT_EQ(f.pushes[0].results.size(), 3u);
  EXPECT_EQ(f.pushes[0].results[0].Submodule, "startup");
  EXPECT_EQ(f.pushes[0].results[0].Type, "I");
  EXPECT_EQ(f.pushes[0].results[1].Submodule, "hello-world");
  EXPECT_EQ(f.pushes[0].results[2].Type, "U");
}

// Update failure alone gives code 4; any renewal failure gives code 5 with its own text, even when
// the update also failed. Status stays 0 because the report is delivered.
TEST(RunSequence, CoreOutcomeRenewalErrorReplacesUpdateError) {
  struct Case {
    bool update_fails, renew_fails;
    int64_t code;
    std::string error;
  } cases[] = {
      {false, false, 0, ""},
      {true, false, 4, "Update self error: u"},
      {false, true, 5, "Renew certificate error: r"},
      {true, true, 5, "Renew certificate error: r"},
  };
  for (const auto& c : cases) {
    Fakes f;
    // With expired left false, a needed renewal goes on to RenewCertificate.
    f.renew_needed = true;
    if (c.update_fails) f.update_error = Error("u");
    if (c.renew_fails) f.renew_error = Error("r");
    EXPECT_EQ(f.Run(), 0);
    ASSERT_EQ(f.pushes.size(), 1u);
    EXPECT_EQ(f.pushes[0].code, c.code);
    EXPECT_EQ(f.pushes[0].error ? f.pushes[0].error->text() : "", c.error);
  }
}

TEST(RunSequence, CertificateProblemsDisableTheMachineButTheRunGoesOn) {
  {
    Fakes f;
    // An unreadable certificate disables the machine: one commit with Enabled false and one
    // message, yet the report still goes out.
    f.renew_check_error = Error("no pem");
    EXPECT_EQ(f.Run(), 0);
    ASSERT_EQ(f.commits.size(), 1u);
    EXPECT_FALSE(f.commits[0].Enabled);
    EXPECT_EQ(f.messages, (Calls{"Machine auto disabled for certificate error m-1"}));
    EXPECT_EQ(f.pushes.size(), 1u);
  }
  {
    Fakes f;
    f.renew_needed = true;
    // An expired certificate is disabled, never renewed.
    f.expired = true;
    EXPECT_EQ(f.Run(), 0);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "RenewCertificate"), 0);
    ASSERT_EQ(f.commits.size(), 1u);
    EXPECT_FALSE(f.commits[0].Enabled);
    EXPECT_EQ(f.messages, (Calls{"Machine auto disabled for certificate expired m-1"}));
  }
  {
    Fakes f;  // a failed commit of the disabled state is a safety stop
    f.renew_check_error = Error("no pem");
    f.commit_error = Error("disk full");
    // The commit failure ends the run with status 1 before anything else is called.
    EXPECT_EQ(f.Run(), 1);
    EXPECT_EQ(f.calls.back(), "CommitState");
  }
}

// Conf fetch failure pushes code 6, parse failure code 7, each prefixed "Panic while ..."; the
// panic push's throw gives status 1.
TEST(RunSequence, ConfigurationFailuresReportAndStop) {
  {
    Fakes f;
    f.conf_error = Error("refused");
    EXPECT_EQ(f.Run(), 1);
    ASSERT_EQ(f.pushes.size(), 1u);
    EXPECT_EQ(f.pushes[0].code, 6);
    EXPECT_EQ(f.pushes[0].error->text(), "Panic while getting agent conf: refused");
    EXPECT_EQ(f.calls.back(), "PushCoreExecutionAndPanic");
  }
  {
    Fakes f;
    f.parse_error = Error("ro");
    EXPECT_EQ(f.Run(), 1);
    EXPECT_EQ(f.pushes.at(0).code, 7);
    EXPECT_EQ(f.pushes[0].error->text(), "Panic while parsing agent conf: ro");
  }
}

// A disabled conf uninstalls only when its MachineID equals the stored one; for "m-other" the run
// finishes with status 0.
TEST(RunSequence, DisabledConfigurationUninstallsOnlyForThisMachine) {
  {
    Fakes f;
    f.conf.Enabled = false;
    f.Run();
    EXPECT_EQ(f.calls.back(), "UninstallAll");
    EXPECT_TRUE(f.pushes.empty());
  }
  {
    Fakes f;
    f.conf.Enabled = false;
    f.conf.MachineID = "m-other";
    EXPECT_EQ(f.Run(), 0);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "UninstallAll"), 0);
  }
}

TEST(RunSequence, StartupEntryCutsItsErrorAndAFailedReportKeepsStatusOne) {
  Fakes f;
  // The startup result carries a 600-character error and exit code 7; the pushed startup entry
  // keeps the code but cuts the text to 510.
  f.startup = {Error(std::string(600, 'e')), 7};
  // A rejected report makes the status 1 though every step ran.
  f.push_error = Error("rejected");
  EXPECT_EQ(f.Run(), 1);
  ASSERT_EQ(f.pushes.size(), 1u);
  EXPECT_EQ(f.pushes[0].results[0].ErrMessage, std::string(510, 'e'));
  EXPECT_EQ(f.pushes[0].results[0].ExitCode, 7);
}

// Not-enabled road: ManageStartupInfo gets 1440 instead of 60, and no certificate checks, conf or
// modules follow.
TEST(RunSequence, NotEnabledRoad) {
  {
    Fakes f;  // every backend call fails: still status 0
    f.stored.Enabled = false;
    f.startup = {Error("x"), 4};
    // An enabled check that fails is not a "no": it neither uninstalls nor changes the status.
    f.enabled = {false, Error("refused")};
    f.activation = {false, Error("refused")};
    EXPECT_EQ(f.Run(), 0);
    EXPECT_EQ(f.calls, (Calls{"LoadState", "FixState", "UpdateSelf", "ManageStartupInfo 1440", "CheckIfEnabled",
                              "CheckActivation"}));
  }
  {
    Fakes f;
    f.stored.Enabled = false;
    // A positive activation commits the state with Enabled true.
    f.activation = {true, std::nullopt};
    EXPECT_EQ(f.Run(), 0);
    ASSERT_EQ(f.commits.size(), 1u);
    EXPECT_TRUE(f.commits[0].Enabled);
  }
  {
    Fakes f;  // the backend answers "no": uninstall-all
    f.stored.Enabled = false;
    f.enabled = {false, std::nullopt};
    f.Run();
    EXPECT_EQ(f.calls.back(), "UninstallAll");
  }
}

TEST(RunSequence, GuardEndsSafetyStopsAndShowsThePrompt) {
  Fakes f;
  f.load_error = Error("missing");
  // LoadState's failure stops the run at once; interactive mode still prints the prompt, and the
  // "\n" input lets its read finish.
  EXPECT_EQ(f.Run(/*interactive=*/true, "\n"), 1);
  EXPECT_EQ(f.calls, Calls{"LoadState"});
  EXPECT_EQ(f.prompt, "\nPress 'Enter' to exit...");
}

}  // namespace
}  // namespace orvak::driver

namespace orvak::driver {
namespace {

// The run's own log lines: message, level and the record they carry.
TEST(RunSequence, LogLinesOfTheRun) {
  // Each case names a set-up, a fragment of the expected JSON log line and the status.
  struct Case {
    std::string name;
    std::function<void(Fakes&)> set_up;
    std::string line;  // "level" and "msg" members as written
    int status;
  } cases[] = {
      {"activation", [](Fakes& f) {
         f.stored.Enabled = false;
         f.activation = {true, std::nullopt};
       },
       R"("level":"info","msg":"Machine activated!!!")", 0},
      {"unreadable certificate", [](Fakes& f) { f.renew_check_error = Error("no pem"); },
       R"("level":"info","msg":"Machine disabled!!! Certificate read error")", 0},
      {"expired certificate", [](Fakes& f) { f.renew_needed = f.expired = true; },
       R"("level":"info","msg":"Machine disabled!!! Certificate is expired")", 0},
      {"any other exception", [](Fakes& f) { f.modules_throw = "vector::at"; },
       R"("level":"error","msg":"Panic due to unknown error: vector::at")", 1},
      {"report not delivered", [](Fakes& f) { f.push_error = Error(": refused"); },
       R"("level":"error","msg":"Error submitting execution logs: refused")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    c.set_up(f);
    // Created before Run so it holds the run's lines.
    testing::CoreLogCapture capture;
    EXPECT_EQ(f.Run(), c.status);
    auto lines = capture.Lines();
    // Substring match, as other JSON members surround level and msg.
    auto hit = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(c.line) != l.npos; });
    ASSERT_NE(hit, lines.end()) << ::testing::PrintToString(lines);
    // Every matched line also carries the core module name and the stored MachineID.
    EXPECT_NE(hit->find(R"("agent_module":"orvakagent-core")"), std::string::npos) << *hit;
    EXPECT_NE(hit->find(R"("MachineID":"m-1")"), std::string::npos) << *hit;
  }
}

// An expiry check that fails is logged and counts as not expired: the renewal is attempted.
TEST(RunSequence, AFailedExpiryCheckLeadsToRenewal) {
  Fakes f;
  f.renew_needed = true;
  f.expire_check_error = Error("bad time");
  testing::CoreLogCapture capture;
  EXPECT_EQ(f.Run(), 0);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "RenewCertificate"), 1);
  // No commit means the machine was not disabled.
  EXPECT_TRUE(f.commits.empty());
  auto lines = capture.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("level":"warning","msg":"Error checking the certificate expire state: bad time")") != l.npos;
  })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace orvak::driver
