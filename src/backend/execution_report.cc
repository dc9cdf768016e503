/*
 * Builds and posts the report of one agent run. PushExecution puts the core entry (its duration
 * since the run started, its exit code and any error text) ahead of the submodule results. It
 * hands everything to SubmitExecutionLogs, which posts it as JSON to the machine's log endpoint.
 * PushCoreExecutionAndPanic sends a report holding only the core entry, then stops the run with
 * core::SafetyStop whether or not the post succeeded.
 */
#include "backend/execution_report.h"

#include "base/json.h"
#include "base/notation.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/execution.h"
#include "core/locations.h"
#include "core/log.h"
#include "core/settings.h"
#include "http/client.h"

namespace orvak::backend {
using core::kCoreModule;


MaybeError PushExecution(const core::AgentState& state, int64_t core_exit_code,
                         const std::vector<SubmoduleResult>& results, const MaybeError& core_error) {
  const auto& execution = core::Execution();
  ExecutionResult report{execution.uuid, state.MachineID, core::GetSettings().version, {}};
  std::string err_message;
  if (core_error) {
    core::Log(core::kWarning, "Pushing error execution: " + core_error->text(), kCoreModule, state);
    // Without an error the core entry carries an empty message; with one, only its first
    // kReportErrorBytes bytes are kept.
    err_message = CutBytes(core_error->text(), kReportErrorBytes);
  }
  // Milliseconds from the recorded start of the execution to now.
  const int64_t duration = UnixMillis(std::chrono::system_clock::now()) - UnixMillis(execution.start);
  // The core entry always comes first and is always typed "I".
  report.Submodules.push_back({std::string(kCoreModule), duration, core_exit_code, "I", err_message});
  report.Submodules.insert(report.Submodules.end(), results.begin(), results.end());
  core::Log(core::kInfo, "Execution result: " + DefaultNotation(report), kCoreModule, state);
  return SubmitExecutionLogs(report.UUID, report.Machine, report.AgentVersion, report.Submodules, state);
}

void PushCoreExecutionAndPanic(const core::AgentState& state, int64_t core_exit_code, const Error& core_error) {
  if (auto err = PushExecution(state, core_exit_code, {}, core_error)) {
    // A failed submission is only logged, together with the original error, because the stop below
    // happens either way.
    core::Log(core::kError, "Error submitting execution logs" + err->text(), kCoreModule, state);
    core::Log(core::kError, core_error.text(), kCoreModule, state);
  }
  // Raised even when the report went out, so this function never returns.
  throw core::SafetyStop(core_error.text());
}

MaybeError SubmitExecutionLogs(const std::string& uuid, const std::string& machine, const std::string& agent_version,
                               const std::vector<SubmoduleResult>& entries, const core::AgentState& state) {
  ExecutionResult report{uuid, machine, agent_version, entries};
  // Without a loadable pair the report still goes out, over the plain client.
  auto mtls = http::ConfigureMTLSClient();
  auto reply = mtls.client.Send(http::Request{.method = "POST",
                                              .url = http::ApiUrl("/agent/agent/{machineID}/log/"),
                                              .path_params = {{"machineID", machine}},
                                              .json_body = json::EncodeRecord(report)});
  if (!reply) return reply.error();
  // Any status from 200 through 300 counts as accepted.
  if (reply->status >= 200 && reply->status <= 300) return std::nullopt;
  const std::string rendering = SourceNotation(report);
  core::Log(core::kInfo, "Submitted error executionResult body: " + rendering, kCoreModule, state);
  // Both the reply body and the report are cut to 200 bytes in the error; the full report was
  // logged just above.
  return Error("Received a not valid return code from submit execution log service: " +
               CutBytes(TrimSpace(reply->body), 200) + " - body: " + CutBytes(rendering, 200));
}

}  // namespace orvak::backend
