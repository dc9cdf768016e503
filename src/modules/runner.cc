/*
 * Runs modules one at a time, each on a detached worker thread watched by a second detached
 * thread, so a module that throws or hangs cannot stop the run. The caller, worker and watcher
 * share a Sandbox through shared_ptr: the worker stores its result and then releases the latch,
 * the watcher waits on the latch and then raises finished, and the caller waits on the condition
 * variable for either or for the deadline. RunEach turns each outcome into a report entry with its
 * duration and cut error text, and the two Retrive functions build module lists from
 * kKnownModules.
 */
#include "modules/runner.h"

#include <condition_variable>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/time_text.h"
#include "core/locations.h"
#include "core/log.h"

namespace orvak::modules {
namespace {

using core::kCoreModule;

constexpr char kPanicResult[] = "panic! Check logs on machine";

// What the caller, the worker and the watcher of one sandboxed call share. Held by all
// three, so a worker that outlives its caller still has somewhere to put its result.
struct Sandbox {
  std::mutex mu;
  std::condition_variable changed;
  // Read by the caller only under mu.
  std::optional<ModuleResult> result;  // room for exactly one, written once
  bool finished = false;               // raised by the watcher once the worker is done
  // Counted down exactly once: by the worker on any exit, or by the caller when the worker thread
  // cannot start.
  std::latch done{1};
};

void LogPanic(const std::string& name, const core::AgentState& state, const std::string& detail) {
  core::Log(core::kWarning, "Panic detected in submodule " + name + "." + detail, name, state);
}

void Worker(std::shared_ptr<Sandbox> sandbox, BoundOperation operation, std::string name, SubmoduleConfig config) {
  // Copied before config is moved into the operation, so the panic handlers can still log with it.
  const core::AgentState state = config.AgentState;
  try {
    // Released on every way out, before an exception is handled below.
    struct ReleaseLatch {
      std::latch& latch;
      ~ReleaseLatch() { latch.count_down(); }
    } release{sandbox->done};

    ModuleResult result = operation(std::move(config));
    // An error paired with code 0 is reported as code 1.
    if (result.error && result.exit_code == 0) result.exit_code = 1;
    {
      std::lock_guard lock(sandbox->mu);
      sandbox->result = std::move(result);
    }
    sandbox->changed.notify_all();
  } catch (const core::SafetyStop& e) {
    LogPanic(name, state, " Error message: " + std::string(e.what()));
  } catch (const std::string& text) {
    LogPanic(name, state, " Error message: " + text);
  } catch (const char* text) {
    LogPanic(name, state, " Error message: " + std::string(text));
  } catch (const Error& e) {
    LogPanic(name, state, " Error: " + e.text());
  } catch (const std::exception& e) {
    LogPanic(name, state, " Error: " + std::string(e.what()));
  } catch (...) {
    LogPanic(name, state, " Check logs");
  }
}

void Watcher(std::shared_ptr<Sandbox> sandbox) {
  // Blocks until the worker has released the latch; finished is set under the lock so the caller's
  // predicate sees it.
  sandbox->done.wait();
  {
    std::lock_guard lock(sandbox->mu);
    sandbox->finished = true;
  }
  sandbox->changed.notify_all();
}

std::vector<backend::SubmoduleResult> RunEach(const std::vector<backend::AgentModule>& modules,
                                              const core::AgentState& state, const RunnerOptions& options,
                                              bool uninstall) {
  const Registry& registry = options.registry ? *options.registry : DefaultRegistry();
  std::vector<backend::SubmoduleResult> results;
  for (const backend::AgentModule& entry : modules) {
    core::Log(core::kInfo, (uninstall ? "Run DISABLED module: " : "Run ENABLED module: ") + entry.ModuleName,
              kCoreModule, state);
    const auto start = std::chrono::system_clock::now();
    // A fresh instance per entry; an unknown name gets no report entry, so the results can be
    // shorter than the list.
    std::shared_ptr<Submodule> module = registry.Lookup(entry.ModuleName);
    if (!module) {
      core::Log(core::kWarning, "Error trying to call undefined module: " + entry.ModuleName, kCoreModule, state);
      continue;
    }
    BoundOperation operation = uninstall ? BindUninstall(module) : BindInit(module);
    // The duration spans lookup to the sandbox's return, so a timed-out module reports about the
    // full time-out.
    ModuleResult outcome = RunModuleSandboxed(std::move(operation), module, entry.ConfigURL, state, options.timeout);
    if (outcome.error) {
      const std::string name = module->ModuleName();
      core::Log(core::kWarning, "An error occurred during the " + name + " module run: " + outcome.error->text(), name,
                state);
    }
    const auto end = std::chrono::system_clock::now();
    results.push_back(backend::SubmoduleResult{
        .Submodule = entry.ModuleName,
        .Duration = UnixMillis(end) - UnixMillis(start),
        .ExitCode = outcome.exit_code,
        .Type = uninstall ? "U" : "I",
        .ErrMessage = outcome.error ? CutBytes(outcome.error->text(), backend::kReportErrorBytes) : "",
    });
  }
  return results;
}

}  // namespace

std::vector<backend::SubmoduleResult> RunModules(const std::vector<backend::AgentModule>& modules,
                                                 const core::AgentState& state, const RunnerOptions& options) {
  core::TraceScope trace("RunModules");
  return RunEach(modules, state, options, /*uninstall=*/false);
}

std::vector<backend::SubmoduleResult> RunUninstallModules(const std::vector<backend::AgentModule>& modules,
                                                          const core::AgentState& state,
                                                          const RunnerOptions& options) {
  core::TraceScope trace("RunUninstallModules");
  return RunEach(modules, state, options, /*uninstall=*/true);
}

std::vector<backend::AgentModule> RetriveUninstallModules(const std::vector<backend::AgentModule>& active) {
  core::TraceScope trace("RetriveUninstallModules");
  std::vector<backend::AgentModule> disabled;
  for (const char* name : kKnownModules) {
    bool listed = false;
    // Exact, case-sensitive comparison; any active entry with the name counts.
    for (const backend::AgentModule& entry : active) listed = listed || entry.ModuleName == name;
    if (!listed) disabled.push_back({.ModuleName = name, .Description = "Module disabled", .ConfigURL = ""});
  }
  return disabled;
}

std::vector<backend::AgentModule> RetriveAllModules() {
  const auto start = std::chrono::steady_clock::now();
  core::LogPlain(core::kTrace, "RetriveUninstallModules RetriveAllModules");
  std::vector<backend::AgentModule> all;
  for (const char* name : kKnownModules) all.push_back({.ModuleName = name, .Description = "", .ConfigURL = ""});
  core::TimeTrack(start, "RetriveAllModules");
  return all;
}

ModuleResult RunModuleSandboxed(BoundOperation operation, const std::shared_ptr<Submodule>& module,
                                const std::string& config_url, const core::AgentState& state,
                                std::chrono::milliseconds timeout) {
  const std::string name = module->ModuleName();
  core::TraceScope trace("RunModuleSandboxed " + name);

  auto sandbox = std::make_shared<Sandbox>();
  // Taken before the threads start, so starting them counts against the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    // Started first, so a failure here leaves no worker running.
    std::thread(Watcher, sandbox).detach();
  } catch (const std::system_error& e) {
    return {Error("cannot start the watcher of module " + name + ": " + e.what()), 3};
  }
  try {
    std::thread(Worker, sandbox, std::move(operation), name, SubmoduleConfig{config_url, state}).detach();
  } catch (const std::system_error& e) {
    sandbox->done.count_down();  // lets the watcher end
    return {Error("cannot start the worker of module " + name + ": " + e.what()), 3};
  }

  std::unique_lock lock(sandbox->mu);
  // The predicate guards against spurious wake-ups; at the deadline the wait returns with it
  // false.
  sandbox->changed.wait_until(lock, deadline, [&] { return sandbox->result.has_value() || sandbox->finished; });
  // The worker delivers before it releases the latch, so a result always wins.
  if (sandbox->result) return *sandbox->result;
  if (sandbox->finished) return {Error(kPanicResult), 3};
  // Neither arrived in time: the worker still runs, and a result it stores later is never read.
  return {Error("Module " + name + " execution timeout"), 2};
}

}  // namespace orvak::modules
