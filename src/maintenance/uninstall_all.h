#pragma once

// The road taken when the backend disables the machine: every known module is uninstalled,
// the scheduled task and the agent's directories are removed, and a hidden PowerShell
// finishes the deletion after the process has ended.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/agent_state.h"
#include "modules/runner.h"

namespace orvak::maintenance {

inline constexpr char kScheduledTask[] = "OrvakBrovixMLUpdater";
inline constexpr std::chrono::milliseconds kSelfDestructionFlush{3000};

// The scheduled-task tool and its arguments.
inline constexpr char kTaskTool[] = "schtasks.exe";
std::vector<std::string> TaskRemovalArguments();

// The delayed deleter: PowerShell, hidden, with these 16 arguments (it joins them into one
// command line): wait 15 seconds, then delete the executable and both directories.
inline constexpr char kDeleterTool[] = "powershell";
std::vector<std::string> DelayedDeleterArguments();

// Ends the process with `status`.
using ExitProcess = std::function<void(int status)>;

struct UninstallAllOptions {
  modules::RunnerOptions runner;  // which registry, and the time-out of each module
  ExitProcess exit_process;       // empty: flush the standard streams and end at once
};

// Uninstalls every known module, reports the self-destruction, runs AgentSelfDestruction,
// flushes the error tracker for at most 3 seconds and ends the process with status 0. It
// returns only when `exit_process` does (tests). When PowerShell cannot be started, the
// safety stop (core::SafetyStop) is raised before the flush and the exit.
void UninstallAll(const core::AgentState& state, const UninstallAllOptions& options = {});

// Removes the scheduled task, deletes the data and program directories (errors ignored) and
// starts the delayed deleter without waiting for it. Raises the safety stop when the
// deleter cannot be started.
void AgentSelfDestruction(const core::AgentState& state);

}  // namespace orvak::maintenance
