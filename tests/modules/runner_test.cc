/*
 * Tests the module runner. RunModules and RunUninstallModules turn a list of backend entries into
 * results in list order, one for each name the registry knows, typed "I" or "U", with exit codes,
 * errors cut to 510 characters and durations. Each test builds its own Registry of FakeModule
 * factories, so the operations are lambdas. Timeouts and thrown values are checked with Gates and
 * CoreLogCapture, because an abandoned worker can still be running and logging after the runner
 * returns. The last tests pin the fixed lists from RetriveUninstallModules and RetriveAllModules
 * and the lookup rules of DefaultRegistry.
 */
#include "modules/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/log.h"
#include "modules/nsclient/log.h"
#include "tests/support/log_capture.h"

namespace orvak::modules {
namespace {

using namespace std::chrono_literals;
using backend::AgentModule;
using backend::SubmoduleResult;

// Agent state handed to every run; the first test checks that it reaches the module's config
// unchanged.
const core::AgentState kState{"machine-1", true, "pc-01", "production"};

// A switch that a test module waits on. Held by shared_ptr so a worker that outlives the
// test still has it.
class Gate {
 public:
  // Sets the flag under the lock, then wakes every waiter. Because the flag stays set, a waiter
  // that arrives later returns at once.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until Open. The predicate covers spurious wakeups and an Open that came before the
  // wait.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns true as soon as the gate is open, including when it was already open. Returns false if
  // limit passes while it is still closed.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  // Non-blocking probe, so one module can see whether another module's gate has been released.
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Only ever goes from false to true and has no reset, so each test makes fresh gates.
  bool open_ = false;
};

using Operation = std::function<ModuleResult(const SubmoduleConfig&)>;

// Submodule whose init and uninstall are injected operations, so a test decides each result, delay
// or throw. Configs arrive by value and are forwarded to the operation by reference.
class FakeModule : public Submodule {
 public:
  FakeModule(std::string name, Operation init, Operation uninstall)
      : name_(std::move(name)), init_(std::move(init)), uninstall_(std::move(uninstall)) {}
  ModuleResult ModuleInit(SubmoduleConfig config) override { return init_(config); }
  std::string ModuleName() const override { return name_; }
  ModuleResult ModuleUninstall(SubmoduleConfig config) override { return uninstall_(config); }

 private:
  std::string name_;
  Operation init_;
  Operation uninstall_;
};

// Default operation that returns a value-initialised ModuleResult, which the tests see as success
// with exit code 0.
ModuleResult Ok(const SubmoduleConfig&) { return {}; }

// One parsed log record that keeps only level, msg and agent_module; missing keys become empty
// strings.
struct Entry {
  std::string level;
  std::string msg;
  std::string module;
};

// Parses each captured line as JSON and skips lines that do not parse, so plain-text output cannot
// break the assertions.
std::vector<Entry> Entries(const testing::CoreLogCapture& log) {
  std::vector<Entry> out;
  for (const auto& line : log.Lines()) {
    auto v = json::Parse(line);
    if (!v) continue;
    out.push_back({v->value("level", ""), v->value("msg", ""), v->value("agent_module", "")});
  }
  return out;
}

// True when any record matches all three fields exactly. It reparses the whole capture on every
// call, which is what lets Eventually poll it.
bool Has(const testing::CoreLogCapture& log, const std::string& level, const std::string& msg,
         const std::string& module) {
  for (const auto& e : Entries(log)) {
    if (e.level == level && e.msg == msg && e.module == module) return true;
  }
  return false;
}

// The worker may log after the runner has returned.
bool Eventually(const std::function<bool()>& condition) {
  // Polls every 5 ms for up to 10 s, then checks once more, so a condition that turns true right
  // at the deadline is still seen.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Registers a factory that builds a new FakeModule on each lookup. The operations are copied into
// it, so any references they capture must outlive the run.
void Add(Registry& registry, const std::string& name, Operation init, Operation uninstall = Ok) {
  registry.Register(name, [=] { return std::make_shared<FakeModule>(name, init, uninstall); });
}

// Builds entries with an empty description and a config URL ending in the name, so a test can tell
// which entry a module received.
std::vector<AgentModule> Entries(std::initializer_list<std::string> names) {
  std::vector<AgentModule> out;
  for (const auto& n : names) out.push_back({n, "", "https://backend.test/conf/" + n});
  return out;
}

// Six entries give five results: the unknown name is logged and skipped, and the duplicate winrm
// runs again.
TEST(RunModules, ResultsFollowTheListWithTheirCodesAndTexts) {
  testing::CoreLogCapture log;
  Registry registry;
  std::vector<SubmoduleConfig> seen;
  std::mutex seen_mu;
  // Makes an operation that appends the config it gets under seen_mu and returns the fixed result
  // r. r is captured by value, so each module keeps its own result.
  auto record = [&](ModuleResult r) {
    return [&, r](const SubmoduleConfig& c) {
      std::lock_guard lock(seen_mu);
      seen.push_back(c);
      return r;
    };
  };
  // An error paired with code 0 must come back as exit code 1.
  Add(registry, "hello-world", record({Error("went wrong"), 0}));
  Add(registry, "winrm", record({std::nullopt, 7}));
  // A 600-character error shows that the stored message is cut to 510 while the log line keeps all
  // of it.
  Add(registry, "vab", record({Error(std::string(600, 'x')), 9}));
  // Sleeps 20 ms so the test can assert that Duration reaches at least 20, covering the
  // operation's own time.
  Add(registry, "nsclient", [](const SubmoduleConfig&) {
    std::this_thread::sleep_for(20ms);
    return ModuleResult{};
  });

  auto results = RunModules(Entries({"hello-world", "not-a-module", "winrm", "vab", "nsclient", "winrm"}), kState,
                            {.registry = &registry});

  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].Submodule, "hello-world");
  EXPECT_EQ(results[0].ExitCode, 1);  // an error returned with code 0
  EXPECT_EQ(results[0].ErrMessage, "went wrong");
  EXPECT_EQ(results[1].Submodule, "winrm");
  EXPECT_EQ(results[1].ExitCode, 7);
  EXPECT_EQ(results[1].ErrMessage, "");
  EXPECT_EQ(results[2].Submodule, "vab");
  EXPECT_EQ(results[2].ExitCode, 9);
  EXPECT_EQ(results[2].ErrMessage, std::string(510, 'x'));
  EXPECT_EQ(results[3].Submodule, "nsclient");
  EXPECT_GE(results[3].Duration, 20);  // covers the operation
  EXPECT_EQ(results[4].Submodule, "winrm");  // listed twice, run twice
  for (const auto& r : results) EXPECT_EQ(r.Type, "I");

  ASSERT_EQ(seen.size(), 4u);  // nsclient does not record
  EXPECT_EQ(seen[0].ModuleConfigURL, "https://backend.test/conf/hello-world");
  EXPECT_EQ(seen[0].AgentState, kState);

  EXPECT_TRUE(Has(log, "info", "Run ENABLED module: hello-world", "orvakagent-core"));
  EXPECT_TRUE(Has(log, "info", "Run ENABLED module: not-a-module", "orvakagent-core"));
  EXPECT_TRUE(Has(log, "warning", "Error trying to call undefined module: not-a-module", "orvakagent-core"));
  EXPECT_TRUE(Has(log, "warning", "An error occurred during the hello-world module run: went wrong", "hello-world"));
  // Logged whole, stored cut.
  EXPECT_TRUE(Has(log, "warning", "An error occurred during the vab module run: " + std::string(600, 'x'), "vab"));
  // winrm returns no error, so no log line names its run even though it ran twice.
  for (const auto& e : Entries(log)) EXPECT_EQ(e.msg.find("winrm module run"), std::string::npos) << e.msg;
}

// On the uninstall path only ModuleUninstall is called. It receives the entry's empty config URL,
// so the error is exactly "left ".
TEST(RunUninstallModules, CallsUninstallAndMarksResultsU) {
  testing::CoreLogCapture log;
  Registry registry;
  std::atomic<int> inits = 0;
  Add(
      registry, "vab",
      [&](const SubmoduleConfig&) {
        ++inits;
        return ModuleResult{};
      },
      [](const SubmoduleConfig& c) { return ModuleResult{Error("left " + c.ModuleConfigURL), 0}; });

  auto results = RunUninstallModules({{"vab", "Module disabled", ""}}, kState, {.registry = &registry});

  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Type, "U");
  EXPECT_EQ(results[0].ExitCode, 1);
  EXPECT_EQ(results[0].ErrMessage, "left ");
  EXPECT_EQ(inits, 0);
  EXPECT_TRUE(Has(log, "info", "Run DISABLED module: vab", "orvakagent-core"));
}

// With a 100 ms timeout, hello-world blocks on release. The runner reports code 2 and moves on,
// and winrm still finds the gate closed, which proves it started while the first worker was alive.
TEST(RunModules, OverrunIsReportedAndTheNextModuleStartsWhileItStillRuns) {
  testing::CoreLogCapture log;
  Registry registry;
  auto release = std::make_shared<Gate>();
  auto overrun_done = std::make_shared<Gate>();
  std::atomic<bool> next_ran_during_overrun = false;
  Add(registry, "hello-world", [release, overrun_done](const SubmoduleConfig&) {
    release->Wait();
    overrun_done->Open();
    return ModuleResult{std::nullopt, 0};
  });
  Add(registry, "winrm", [release, &next_ran_during_overrun](const SubmoduleConfig&) {
    next_ran_during_overrun = !release->IsOpen();
    return ModuleResult{};
  });

  auto results = RunModules(Entries({"hello-world", "winrm"}), kState, {.registry = &registry, .timeout = 100ms});

  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ExitCode, 2);
  EXPECT_EQ(results[0].ErrMessage, "Module hello-world execution timeout");
  EXPECT_EQ(results[1].ExitCode, 0);
  EXPECT_TRUE(next_ran_during_overrun);
  // Still closed means the first worker had not finished when the results came back.
  EXPECT_FALSE(overrun_done->IsOpen());
  EXPECT_TRUE(Has(log, "warning", "An error occurred during the hello-world module run: Module hello-world execution timeout",
                  "hello-world"));

  // The abandoned worker finishes later and delivers into a sandbox nobody reads.
  release->Open();
  // After release, waits up to 10 s for the abandoned worker to finish, so it does not outlast the
  // test.
  EXPECT_TRUE(overrun_done->WaitFor(10s));
}

// Each way a module can fail here gives exit code 3 with one fixed message, and the next module
// still runs. The ways are a panic logged through core or nsclient, or a thrown string,
// runtime_error, Error or int. The detailed warning comes from the worker and may appear after
// RunModules returns, hence Eventually.
TEST(RunModules, AnExceptionEndsOnlyThatModule) {
  struct Case {
    const char* what;
    std::function<void(const SubmoduleConfig&)> raise;
    std::string worker_warning;
  } cases[] = {
      {"safety stop",
       [](const SubmoduleConfig& c) { core::Log(core::kPanic, "disk gone", "hello-world", c.AgentState); },
       "Panic detected in submodule hello-world. Error message: Safety panic Brovix:disk gone"},
      {"text", [](const SubmoduleConfig&) { throw std::string("plain text"); },
       "Panic detected in submodule hello-world. Error message: plain text"},
      {"run-time failure", [](const SubmoduleConfig&) { throw std::runtime_error("type mismatch"); },
       "Panic detected in submodule hello-world. Error: type mismatch"},
      {"error value", [](const SubmoduleConfig&) { throw Error("bad value"); },
       "Panic detected in submodule hello-world. Error: bad value"},
      {"module logger abort", [](const SubmoduleConfig&) { nsclient::Log(core::kPanic, "tool broke"); },
       "Panic detected in submodule hello-world. Check logs"},
      {"anything else", [](const SubmoduleConfig&) { throw 42; }, "Panic detected in submodule hello-world. Check logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CoreLogCapture log;
    Registry registry;
    // Copied so the registered lambda holds its own std::function by value.
    auto raise = c.raise;
    Add(registry, "hello-world", [raise](const SubmoduleConfig& config) {
      raise(config);
      return ModuleResult{std::nullopt, 0};
    });
    Add(registry, "winrm", [](const SubmoduleConfig&) { return ModuleResult{std::nullopt, 0}; });

    auto results = RunModules(Entries({"hello-world", "winrm"}), kState, {.registry = &registry});

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].ExitCode, 3);
    EXPECT_EQ(results[0].ErrMessage, "panic! Check logs on machine");
    EXPECT_EQ(results[1].ExitCode, 0);
    EXPECT_TRUE(Has(log, "warning", "An error occurred during the hello-world module run: panic! Check logs on machine",
                    "hello-world"));
    EXPECT_TRUE(Eventually([&] { return Has(log, "warning", c.worker_warning, "hello-world"); }));
  }
}

// The same module object serves all 200 iterations; only the operation passed in decides the
// result. Each run must give code 7 with no error.
TEST(RunModuleSandboxed, ImmediateReturnIsACompletionNotAnException) {
  // Many quick runs: the result must always win over the finished signal.
  auto module = std::make_shared<FakeModule>("hello-world", Ok, Ok);
  for (int i = 0; i < 200; ++i) {
    auto r = RunModuleSandboxed([](SubmoduleConfig) { return ModuleResult{std::nullopt, 7}; }, module, "", kState);
    ASSERT_EQ(r.exit_code, 7);
    ASSERT_FALSE(r.error);
  }
}

// A worker blocked for good when the process ends must neither crash the exit nor hold it.
TEST(RunModuleSandboxedDeathTest, ProcessEndsWithAWorkerStillRunning) {
  // Threadsafe style re-runs the test binary for the death test instead of forking a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if the single result timed out with code 2. A hang or crash while
  // exiting with the worker still blocked fails the expectation.
  EXPECT_EXIT(
      {
        auto never = new Gate();  // outlives everything, like the worker
        Registry registry;
        Add(registry, "hello-world", [never](const SubmoduleConfig&) {
          never->Wait();
          return ModuleResult{};
        });
        auto results = RunModules(Entries({"hello-world"}), kState, {.registry = &registry, .timeout = 50ms});
        std::exit(results.size() == 1 && results[0].ExitCode == 2 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Returns every known module that is not in the active list, in kKnownModules order, each with
// description "Module disabled" and an empty URL. Unknown names are ignored, and an empty list
// yields all six.
TEST(RetriveUninstallModules, KnownModulesThatAreNotActiveInKnownOrder) {
  auto disabled = RetriveUninstallModules(
      {{"hello-world", "", "u1"}, {"not-known", "", ""}, {"winrm", "", "u2"}});
  std::vector<std::string> names;
  for (const auto& m : disabled) {
    names.push_back(m.ModuleName);
    EXPECT_EQ(m.Description, "Module disabled");
    EXPECT_EQ(m.ConfigURL, "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tarnivex-agent", "system-monitor", "nsclient", "vab"}));
  EXPECT_EQ(RetriveUninstallModules({}).size(), 6u);
}

// All known modules in their fixed order, each with an empty description and URL.
TEST(RetriveAllModules, EveryKnownModuleInOrder) {
  auto all = RetriveAllModules();
  std::vector<std::string> names;
  for (const auto& m : all) {
    names.push_back(m.ModuleName);
    EXPECT_EQ(m.Description, "");
    EXPECT_EQ(m.ConfigURL, "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"hello-world", "tarnivex-agent", "system-monitor", "nsclient", "vab",
                                             "winrm"}));
}

// Lookup is an exact, case-sensitive match and builds a new instance on each call, so the two
// pointers differ. It returns null for an empty name or the core's log name, and every
// kKnownModules name resolves to a module reporting that same name.
TEST(DefaultRegistry, ExactNamesFreshInstances) {
  const Registry& registry = DefaultRegistry();
  auto a = registry.Lookup("hello-world");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ModuleName(), "hello-world");
  EXPECT_NE(a, registry.Lookup("hello-world"));
  EXPECT_EQ(registry.Lookup("Hello-World"), nullptr);
  EXPECT_EQ(registry.Lookup("HELLO-WORLD"), nullptr);
  EXPECT_EQ(registry.Lookup("orvakagent-core"), nullptr);
  EXPECT_EQ(registry.Lookup(""), nullptr);
  for (const char* name : kKnownModules) {
    ASSERT_NE(registry.Lookup(name), nullptr) << name;
    EXPECT_EQ(registry.Lookup(name)->ModuleName(), name);
  }
}

// Uses the default registry: uninstalling vab through it succeeds with code 0.
TEST(DefaultRegistry, ThePatchClientIsFoundByItsName) {
  auto results = RunUninstallModules({{"vab", "Module disabled", ""}}, kState);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Submodule, "vab");
  EXPECT_EQ(results[0].ExitCode, 0);
}

}  // namespace
}  // namespace orvak::modules
