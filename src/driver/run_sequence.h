#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "backend/agent_conf.h"
#include "backend/certificates.h"
#include "backend/execution_report.h"
#include "core/state.h"

namespace orvak::driver {

struct ExitCodeResult {
  MaybeError error;
  int64_t exit_code = 0;
};

// The operations one run calls, in the order of the run. The program binds the real ones;
// tests bind fakes to drive every branch of the sequence.
struct Operations {
  std::function<core::LoadResult()> LoadState;
  std::function<core::LoadResult(core::AgentState)> FixState;
  std::function<MaybeError(core::AgentState)> UpdateSelf;
  std::function<backend::CheckResult(core::AgentState)> IsCertRenewNeeded;
  std::function<backend::CheckResult(core::AgentState)> IsCertExpired;
  std::function<MaybeError()> RenewCertificate;
  std::function<void(const std::string&)> CaptureMessage;
  std::function<MaybeError(core::AgentState)> CommitState;
  std::function<backend::AgentConfResult(core::AgentState)> GetAgentConf;
  std::function<MaybeError(core::AgentState, const backend::AgentBackendConf&)> ParseAgentConf;
  std::function<void(core::AgentState)> UninstallAll;  // does not return
  std::function<ExitCodeResult(core::AgentState, int64_t minutes)> ManageStartupInfo;
  std::function<std::vector<backend::SubmoduleResult>(const std::vector<backend::AgentModule>&, core::AgentState)>
      RunModules;
  std::function<std::vector<backend::AgentModule>(const std::vector<backend::AgentModule>&)> RetriveUninstallModules;
  std::function<std::vector<backend::SubmoduleResult>(const std::vector<backend::AgentModule>&, core::AgentState)>
      RunUninstallModules;
  std::function<MaybeError(core::AgentState, int64_t, const std::vector<backend::SubmoduleResult>&, const MaybeError&)>
      PushExecution;
  std::function<void(core::AgentState, int64_t, const Error&)> PushCoreExecutionAndPanic;  // does not return
  std::function<backend::EnabledResult(core::AgentState)> CheckIfEnabled;
  std::function<backend::CheckResult(core::AgentState)> CheckActivation;
};

Operations RealOperations();

struct RunOptions {
  bool interactive = false;
};

// One run under the run guard: never throws; returns the process exit status (0 when the
// report was delivered or the not-enabled road ended, 1 otherwise). The interactive prompt
// reads from `in` and writes to `out`.
int RunGuarded(const Operations& ops, const RunOptions& options, std::istream& in, std::ostream& out);

}  // namespace orvak::driver
