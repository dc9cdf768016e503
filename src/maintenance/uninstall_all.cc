#include "maintenance/uninstall_all.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/error_tracking.h"
#include "core/locations.h"
#include "core/log.h"
#include "core/process_end.h"
#include "maintenance/update_self.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/remove_tree.h"

namespace orvak::maintenance {
namespace {

namespace fs = std::filesystem;
using core::kCoreModule;

std::string Quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace

std::vector<std::string> TaskRemovalArguments() { return {"/Delete", "/F", "/TN", kScheduledTask}; }

std::vector<std::string> DelayedDeleterArguments() {
  return {
      "sleep", "15", ";",
      "del", Quoted(kInstalledUpdater), "-force", ";",
      "del", Quoted(core::kDataDir), "-recurse", "-force", ";",
      "del", Quoted(core::kProgramDir), "-recurse", "-force",
  };
}

void AgentSelfDestruction(const core::AgentState& state) {
  core::Log(core::kInfo, "Starting agent self destruction", kCoreModule, state);

  // A tool that cannot be started leaves the output empty, which reads as a failure below.
  std::string output;
  if (auto result =
          platform::RunProcess({.program = kTaskTool, .args = TaskRemovalArguments(), .system_environment = true})) {
    output = result->out + result->err;
  }
  std::string lowered = output;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.find("success") != std::string::npos) {
    core::Log(core::kInfo, "Scheduled task successfully removed", kCoreModule, state);
  } else {
    core::Log(core::kWarning, "Error while removing scheduled task. Command output: " + output, kCoreModule, state);
  }

  // What cannot go now (a file held open, on Windows) the delayed deleter retries later.
  (void)platform::RemoveTree(platform::MapPath(core::kDataDir));
  (void)platform::RemoveTree(platform::MapPath(core::kProgramDir));

  // The running executable and files this process holds cannot be deleted by it; the
  // deleter does that once the process has ended.
  auto started = platform::StartDetached(
      {.program = kDeleterTool, .args = DelayedDeleterArguments(), .hidden = true, .system_environment = true});
  if (!started) {
    core::Log(core::kPanic, "Panic while running StartDetached: " + started.error().text(), kCoreModule, state);
  } else if (!started->left_job) {
    core::Log(core::kWarning,
              "The delayed deleter could not leave this task's job: it may end with the task and leave files behind",
              kCoreModule, state);
  }
}

void UninstallAll(const core::AgentState& state, const UninstallAllOptions& options) {
  core::Log(core::kInfo, "Uninstalling all modules", kCoreModule, state);
  // Each module's failure is logged by the runner; the results go nowhere.
  modules::RunUninstallModules(modules::RetriveAllModules(), state, options.runner);
  core::Log(core::kInfo, "I hope all modules are uninstalled", kCoreModule, state);
  core::CaptureMessage("Self destruction start on machine " + state.MachineID);
  AgentSelfDestruction(state);
  core::FlushEvents(kSelfDestructionFlush);
  if (options.exit_process) {
    options.exit_process(0);
    return;
  }
  core::EndProcess(0);
}

}  // namespace orvak::maintenance
