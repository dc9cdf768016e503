#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/agent_state.h"

namespace orvak::modules {

// What a module operation is given.
struct SubmoduleConfig {
  // Where the module fetches its own configuration; empty when the module is being removed
  // because the configuration does not list it, and during uninstall-all.
  std::string ModuleConfigURL;
  core::AgentState AgentState;
};

// What one module operation produced: an error or none, and the exit code (0 is success).
struct ModuleResult {
  MaybeError error;
  int64_t exit_code = 0;
};

// The contract of every module. Modules hold no state of their own: every call gets a new
// instance, and an instance whose run timed out may still be working while the next module
// runs, so an operation must not rely on being alone.
class Submodule {
 public:
  virtual ~Submodule() = default;

  // Installs, updates or reconfigures the module's tool to match its configuration.
  virtual ModuleResult ModuleInit(SubmoduleConfig config) = 0;
  // The registry name.
  virtual std::string ModuleName() const = 0;
  // Removes the module's tool.
  virtual ModuleResult ModuleUninstall(SubmoduleConfig config) = 0;
};

// A module operation bound to its instance, as the sandbox calls it on its worker. It keeps
// the instance alive for as long as the worker may use it.
using BoundOperation = std::function<ModuleResult(SubmoduleConfig)>;

BoundOperation BindInit(std::shared_ptr<Submodule> module);
BoundOperation BindUninstall(std::shared_ptr<Submodule> module);

}  // namespace orvak::modules
