#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/agent_state.h"

namespace orvak::backend {

// One entry of the execution report.
struct SubmoduleResult {
  std::string Submodule;
  int64_t Duration = 0;  // milliseconds
  int64_t ExitCode = 0;
  std::string Type;  // "I" install runs, "U" uninstall runs
  std::string ErrMessage;
};

// The report of one run.
struct ExecutionResult {
  std::string UUID;
  std::string Machine;
  std::string AgentVersion;
  std::vector<SubmoduleResult> Submodules;
};

constexpr auto DescribeRecord(std::type_identity<SubmoduleResult>) {
  return record::Describe("backend.SubmoduleResult", record::Field{"submodule", "Submodule", &SubmoduleResult::Submodule},
                          record::Field{"duration", "Duration", &SubmoduleResult::Duration},
                          record::Field{"exit_code", "ExitCode", &SubmoduleResult::ExitCode},
                          record::Field{"type", "Type", &SubmoduleResult::Type},
                          record::Field{"err_message", "ErrMessage", &SubmoduleResult::ErrMessage});
}

constexpr auto DescribeRecord(std::type_identity<ExecutionResult>) {
  return record::Describe("backend.ExecutionResult", record::Field{"uuid", "UUID", &ExecutionResult::UUID},
                          record::Field{"machine", "Machine", &ExecutionResult::Machine},
                          record::Field{"agent_version", "AgentVersion", &ExecutionResult::AgentVersion},
                          record::Field{"submodules", "Submodules", &ExecutionResult::Submodules});
}

// Error texts stored in reports keep their first 510 bytes.
inline constexpr size_t kReportErrorBytes = 510;


// Builds the report (the core entry first, then `results`) and submits it.
MaybeError PushExecution(const core::AgentState& state, int64_t core_exit_code,
                         const std::vector<SubmoduleResult>& results, const MaybeError& core_error);

// Submits a report holding only the core entry, then raises the safety stop.
[[noreturn]] void PushCoreExecutionAndPanic(const core::AgentState& state, int64_t core_exit_code,
                                            const Error& core_error);

// Posts one report over the mutual-TLS client (the plain one when the pair is missing).
MaybeError SubmitExecutionLogs(const std::string& uuid, const std::string& machine, const std::string& agent_version,
                               const std::vector<SubmoduleResult>& entries, const core::AgentState& state);

}  // namespace orvak::backend
