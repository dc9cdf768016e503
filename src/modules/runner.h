#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/agent_conf.h"
#include "backend/execution_report.h"
#include "core/agent_state.h"
#include "modules/registry.h"
#include "modules/submodule.h"

namespace orvak::modules {

// How long the caller waits for one module operation.
inline constexpr std::chrono::milliseconds kModuleTimeout = std::chrono::seconds(360);

struct RunnerOptions {
  const Registry* registry = nullptr;  // DefaultRegistry() when null
  std::chrono::milliseconds timeout = kModuleTimeout;
};

// Runs ModuleInit of each listed module, one after another, and returns one result per
// module the registry knows, in the order of the list (type "I").
std::vector<backend::SubmoduleResult> RunModules(const std::vector<backend::AgentModule>& modules,
                                                 const core::AgentState& state, const RunnerOptions& options = {});

// The same with ModuleUninstall (type "U").
std::vector<backend::SubmoduleResult> RunUninstallModules(const std::vector<backend::AgentModule>& modules,
                                                          const core::AgentState& state,
                                                          const RunnerOptions& options = {});

// Every known module that `active` does not list, in the known order, described as
// "Module disabled" and without a configuration URL.
std::vector<backend::AgentModule> RetriveUninstallModules(const std::vector<backend::AgentModule>& active);

// One entry per known module, in the known order, without description or URL.
std::vector<backend::AgentModule> RetriveAllModules();

// Calls `operation` on a worker thread and waits for the first of: its result; its end by
// an exception (error "panic! Check logs on machine", code 3); the time-out (error "Module
// <name> execution timeout", code 2). An error returned with code 0 becomes code 1. A timed-
// out worker is not interrupted: it runs on detached, and nothing ever waits for it.
ModuleResult RunModuleSandboxed(BoundOperation operation, const std::shared_ptr<Submodule>& module,
                                const std::string& config_url, const core::AgentState& state,
                                std::chrono::milliseconds timeout = kModuleTimeout);

}  // namespace orvak::modules
