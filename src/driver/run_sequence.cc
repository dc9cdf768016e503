/*
 * Runs one agent pass through an injected Operations table. It loads and repairs the state and
 * tries a self-update. Then it takes either the enabled road (certificate, configuration, modules,
 * execution report) or the not-enabled road (startup info, enabled and activation checks).
 * Self-update and renewal failures are kept in RunErrors until they become the core's code in the
 * report. RunGuarded wraps the pass so that no exception escapes, and the exit status is 0 only
 * when a road reaches its end.
 */
#include "driver/run_sequence.h"

#include <chrono>
#include <exception>
#include <istream>
#include <ostream>
#include <string>

#include "base/notation.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/error_tracking.h"
#include "core/locations.h"
#include "core/log.h"
#include "inventory/manage_startup.h"
#include "maintenance/uninstall_all.h"
#include "maintenance/update_self.h"
#include "modules/runner.h"

namespace orvak::driver {
namespace {

using core::AgentState;
using core::kCoreModule;

// Exit codes of the core's entry in the execution report.
enum CoreCode : int64_t {
  kCoreUpdateFailed = 4,
  kCoreRenewalFailed = 5,
  kCoreConfFetchFailed = 6,
  kCoreConfParseFailed = 7,
};

// Failures that do not stop the run, carried forward to the execution report.
struct RunErrors {
  MaybeError update;
  MaybeError renewal;
};

// Marks the machine disabled in memory, logs it, and sends the event text with the machine ID
// appended. It then commits the state; a failed commit is logged at panic level.
void DisableMachine(const Operations& ops, AgentState& state, const std::string& log_line, const std::string& event) {
  state.Enabled = false;
  core::Log(core::kInfo, log_line, kCoreModule, state);
  ops.CaptureMessage(event + state.MachineID);
  if (auto err = ops.CommitState(state)) {
    core::Log(core::kPanic, "Panic while committing new machine disabled state: " + err->text(), kCoreModule, state);
  }
}

// A failed renew-needed check disables the machine but does not return: renew.yes still decides
// whether the expiry check follows. A certificate that needs renewal and has not expired is
// renewed, and a renewal failure is kept for the report. An expired one disables the machine.
void CheckCertificate(const Operations& ops, AgentState& state, RunErrors& errors) {
  auto renew = ops.IsCertRenewNeeded(state);
  if (renew.error) {
    core::Log(core::kWarning, "Error checking the certificate renew state: " + renew.error->text(), kCoreModule, state);
    DisableMachine(ops, state, "Machine disabled!!! Certificate read error", "Machine auto disabled for certificate error ");
  }
  if (!renew.yes) return;
  auto expired = ops.IsCertExpired(state);
  if (expired.error) {
    core::Log(core::kWarning, "Error checking the certificate expire state: " + expired.error->text(), kCoreModule,
              state);
  }
  // An expiry-check error is only logged, and expired.yes as returned still picks the branch.
  if (!expired.yes) {
    if (auto err = ops.RenewCertificate()) {
      core::Log(core::kWarning, "Error while renewing certificates: " + err->text(), kCoreModule, state);
      errors.renewal = err;
    }
  } else {
    DisableMachine(ops, state, "Machine disabled!!! Certificate is expired",
                   "Machine auto disabled for certificate expired ");
  }
}

// The certificate check runs first. A failed configuration fetch or parse goes to
// PushCoreExecutionAndPanic, which the Operations table declares as not returning.
void EnabledRoad(const Operations& ops, AgentState& state, RunErrors& errors, int& exit_status) {
  CheckCertificate(ops, state, errors);

  auto conf = ops.GetAgentConf(state);
  if (conf.error) {
    ops.PushCoreExecutionAndPanic(state, kCoreConfFetchFailed, Error("Panic while getting agent conf: " + conf.error->text()));
  }
  core::Log(core::kInfo, std::string("Machine is enabled: ") + (conf.conf.Enabled ? "true" : "false"), kCoreModule,
            state);
  if (auto err = ops.ParseAgentConf(state, conf.conf)) {
    ops.PushCoreExecutionAndPanic(state, kCoreConfParseFailed, Error("Panic while parsing agent conf: " + err->text()));
  }
  core::Log(core::kInfo, "Agent configuration: " + DefaultNotation(conf.conf), kCoreModule, state);
  // Uninstalls only when the configuration says disabled and names this machine's ID.
  if (!conf.conf.Enabled && conf.conf.MachineID == state.MachineID) ops.UninstallAll(state);

  std::vector<backend::SubmoduleResult> results;
  // Times the startup step in wall-clock milliseconds for its report entry, whose error text is
  // cut to the report's byte limit.
  auto start = UnixMillis(std::chrono::system_clock::now());
  auto startup = ops.ManageStartupInfo(state, conf.conf.SubmitStartupMinute);
  auto end = UnixMillis(std::chrono::system_clock::now());
  results.push_back({"startup", end - start, startup.exit_code, "I",
                     startup.error ? CutBytes(startup.error->text(), backend::kReportErrorBytes) : ""});
  auto ran = ops.RunModules(conf.conf.ActiveModules, state);
  results.insert(results.end(), ran.begin(), ran.end());
  // Modules chosen by RetriveUninstallModules from ActiveModules are uninstalled after the active
  // ones run, and the results keep that order.
  auto removed = ops.RunUninstallModules(ops.RetriveUninstallModules(conf.conf.ActiveModules), state);
  results.insert(results.end(), removed.begin(), removed.end());

  // Renewal is checked last, so it wins when both failed: an update failure and a renewal failure
  // together give code 5 with only the renewal text.
  int64_t core_code = 0;
  MaybeError core_error;
  if (errors.update) {
    core_code = kCoreUpdateFailed;
    core_error = Error("Update self error: " + errors.update->text());
  }
  if (errors.renewal) {
    core_code = kCoreRenewalFailed;
    core_error = Error("Renew certificate error: " + errors.renewal->text());
  }
  // A failed push returns before exit_status is set, so the process exits with 1 even though every
  // module ran.
  if (auto err = ops.PushExecution(state, core_code, results, core_error)) {
    core::Log(core::kError, "Error submitting execution logs" + err->text(), kCoreModule, state);
    return;
  }
  exit_status = 0;
}

// Passes 1440 minutes to ManageStartupInfo where the enabled road passes the configuration's
// SubmitStartupMinute. It uninstalls when the backend reports the machine disabled, then checks
// for activation. Its errors are only logged, so reaching the end always sets status 0.
void NotEnabledRoad(const Operations& ops, AgentState& state, int& exit_status) {
  auto startup = ops.ManageStartupInfo(state, 1440);
  if (startup.error) {
    core::Log(core::kWarning, "Error in ManageStartupInfo for not active agent: " + startup.error->text(),
              kCoreModule, state);
  }
  auto enabled = ops.CheckIfEnabled(state);
  if (enabled.error) {
    core::Log(core::kError, "Error checking if machine is enabled: " + enabled.error->text(), kCoreModule, state);
  } else {
    core::Log(core::kInfo, std::string("Machine is enabled: ") + (enabled.enabled ? "true" : "false"), kCoreModule,
              state);
    if (!enabled.enabled) ops.UninstallAll(state);
  }
  auto activated = ops.CheckActivation(state);
  if (activated.error) {
    core::Log(core::kError, "Error while checking for agent activation: " + activated.error->text(), kCoreModule,
              state);
  }
  // Activation is committed only on a yes with no error; a failed commit is logged but Enabled
  // stays true in memory for the rest of the pass.
  if (activated.yes && !activated.error) {
    state.Enabled = true;
    core::Log(core::kInfo, "Machine activated!!!", kCoreModule, state);
    if (auto err = ops.CommitState(state)) {
      core::Log(core::kPanic, "Panic while committing new machine state: " + err->text(), kCoreModule, state);
    }
  } else {
    core::Log(core::kInfo, "Machine is not yet activated", kCoreModule, state);
  }
  exit_status = 0;
}

// A load error is logged against an empty record, and loaded.state, the zero record on failure, is
// then adopted.
void Run(const Operations& ops, AgentState& state, int& exit_status) {
  auto loaded = ops.LoadState();
  if (loaded.error) {
    core::Log(core::kPanic, "Panic loading current machine state: " + loaded.error->text(), kCoreModule, AgentState{});
  }
  state = loaded.state;

  auto fixed = ops.FixState(state);
  state = fixed.state;  // adopted even when the repair could not be committed
  if (fixed.error) {
    core::Log(core::kError, "Error executing FixState to machine_state: " + fixed.error->text(), kCoreModule, state);
  }

  RunErrors errors;
  // Self-update is tried on every pass before the road is chosen; its failure only reaches the
  // enabled road's report.
  if (auto err = ops.UpdateSelf(state)) {
    core::Log(core::kWarning, "Error updating self: " + err->text(), kCoreModule, state);
    errors.update = err;
  }

  // The road is chosen once: a later change of Enabled does not switch roads.
  if (state.Enabled) {
    EnabledRoad(ops, state, errors, exit_status);
  } else {
    NotEnabledRoad(ops, state, exit_status);
  }
  core::Log(core::kInfo, "Cacao", kCoreModule, state);
}

// Turns a captured exception into text: what() for std::exception types, a fixed message for
// anything else.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Binds each operation to the real function; most go through lambdas that take AgentState by value
// and forward it.
Operations RealOperations() {
  Operations ops;
  ops.LoadState = core::LoadState;
  ops.FixState = core::FixState;
  ops.UpdateSelf = [](AgentState s) { return maintenance::UpdateSelf(s); };
  ops.UninstallAll = [](AgentState s) { maintenance::UninstallAll(s); };
  ops.IsCertRenewNeeded = [](AgentState s) { return backend::IsCertRenewNeeded(s); };
  ops.IsCertExpired = [](AgentState s) { return backend::IsCertExpired(s); };
  ops.RenewCertificate = [] { return backend::RenewCertificate(); };
  ops.CommitState = [](AgentState s) { return core::CommitState(s); };
  ops.CaptureMessage = [](const std::string& text) { core::CaptureMessage(text); };
  ops.GetAgentConf = [](AgentState s) { return backend::GetAgentConf(s); };
  ops.ParseAgentConf = backend::ParseAgentConf;
  ops.PushExecution = [](AgentState s, int64_t code, const std::vector<backend::SubmoduleResult>& r,
                         const MaybeError& e) { return backend::PushExecution(s, code, r, e); };
  ops.PushCoreExecutionAndPanic = [](AgentState s, int64_t code, const Error& e) {
    backend::PushCoreExecutionAndPanic(s, code, e);
  };
  ops.CheckIfEnabled = [](AgentState s) { return backend::CheckIfEnabled(s); };
  ops.CheckActivation = [](AgentState s) { return backend::CheckActivation(s); };
  // Copies the inventory result into the driver's own ExitCodeResult type.
  ops.ManageStartupInfo = [](AgentState s, int64_t minutes) {
    auto r = inventory::ManageStartupInfo(s, minutes);
    return ExitCodeResult{r.error, r.exit_code};
  };
  ops.RunModules = [](const std::vector<backend::AgentModule>& m, AgentState s) { return modules::RunModules(m, s); };
  ops.RetriveUninstallModules = modules::RetriveUninstallModules;
  ops.RunUninstallModules = [](const std::vector<backend::AgentModule>& m, AgentState s) {
    return modules::RunUninstallModules(m, s);
  };
  return ops;
}

// exit_status starts at 1 and is passed by reference, so any way out of Run before a road finishes
// gives 1.
int RunGuarded(const Operations& ops, const RunOptions& options, std::istream& in, std::ostream& out) {
  int exit_status = 1;
  AgentState state;
  std::exception_ptr failure;
  try {
    Run(ops, state, exit_status);
  } catch (const core::SafetyStop&) {
    // Logged where it was raised.
  } catch (...) {
    failure = std::current_exception();
  }
  // SafetyStop is not logged again here. Any other exception is logged against whatever state Run
  // had reached, and a throw from that logging is swallowed so that RunGuarded never throws.
  if (failure) {
    try {
      core::Log(core::kError, "Panic due to unknown error: " + ExceptionText(failure), kCoreModule, state);
    } catch (...) {
    }
  }
  // In interactive mode the process waits until a line, or end of input, is read from `in`.
  if (options.interactive) {
    out << "\nPress 'Enter' to exit..." << std::flush;
    std::string line;
    std::getline(in, line);
  }
  return exit_status;
}

}  // namespace orvak::driver
