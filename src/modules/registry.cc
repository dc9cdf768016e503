/*
 * Builds the program's module registry, which maps exact names to factories that make a fresh
 * instance on each lookup, and binds a module's init or uninstall to its instance for the
 * sandboxed runner.
 */
#include "modules/registry.h"

#include <utility>

#include "modules/hello_world/hello_world.h"
#include "modules/nsclient/nsclient.h"
#include "modules/system_monitor/system_monitor.h"
#include "modules/tarnivex_agent/tarnivex_agent.h"
#include "modules/vab/vab.h"
#include "modules/winrm/winrm.h"

namespace orvak::modules {
namespace {

Registry BuildDefaultRegistry() {
  // Every known module; any other name is found by no lookup and the runner logs it as
  // unknown.
  Registry registry;
  // These are the six names of kKnownModules, so every name the uninstall lists carry can be
  // found.
  registry.Register("hello-world", [] { return std::make_shared<HelloWorldModule>(); });
  registry.Register("system-monitor", [] { return std::make_shared<SystemMonitorModule>(); });
  registry.Register("tarnivex-agent", [] { return std::make_shared<TarnivexAgentModule>(); });
  registry.Register("nsclient", [] { return std::make_shared<NSClientModule>(); });
  registry.Register("vab", [] { return std::make_shared<VabModule>(); });
  registry.Register("winrm", [] { return std::make_shared<WinRMModule>(); });
  return registry;
}

}  // namespace

BoundOperation BindInit(std::shared_ptr<Submodule> module) {
  // The lambda holds the shared_ptr, so the instance lives as long as the bound operation, even on
  // a detached worker.
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleInit(std::move(config)); };
}

BoundOperation BindUninstall(std::shared_ptr<Submodule> module) {
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleUninstall(std::move(config)); };
}

// Registering a name again replaces its earlier factory.
void Registry::Register(std::string name, ModuleFactory factory) { factories_[std::move(name)] = std::move(factory); }

std::shared_ptr<Submodule> Registry::Lookup(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a std::string.
  auto it = factories_.find(name);
  if (it == factories_.end()) return nullptr;
  // The factory runs on every lookup, so no two lookups share an instance.
  return it->second();
}

const Registry& DefaultRegistry() {
  // Never destroyed: abandoned module workers may outlive the run.
  static const Registry* registry = new Registry(BuildDefaultRegistry());
  return *registry;
}

}  // namespace orvak::modules
