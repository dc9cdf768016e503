#include "modules/registry.h"

#include <utility>

#include "modules/hello_world/hello_world.h"

namespace orvak::modules {
namespace {

// Stands in for a known module that this build does not carry.
class UnavailableModule : public Submodule {
 public:
  explicit UnavailableModule(std::string name) : name_(std::move(name)) {}
  ModuleResult ModuleInit(SubmoduleConfig) override { return {Error(UnavailableModuleError(name_)), 1}; }
  std::string ModuleName() const override { return name_; }
  ModuleResult ModuleUninstall(SubmoduleConfig) override { return {Error(UnavailableModuleError(name_)), 1}; }

 private:
  std::string name_;
};

Registry BuildDefaultRegistry() {
  Registry registry;
  for (const char* name : kKnownModules) {
    registry.Register(name, [name] { return std::make_shared<UnavailableModule>(name); });
  }
  registry.Register("hello-world", [] { return std::make_shared<HelloWorldModule>(); });
  return registry;
}

}  // namespace

BoundOperation BindInit(std::shared_ptr<Submodule> module) {
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleInit(std::move(config)); };
}

BoundOperation BindUninstall(std::shared_ptr<Submodule> module) {
  return [module = std::move(module)](SubmoduleConfig config) { return module->ModuleUninstall(std::move(config)); };
}

void Registry::Register(std::string name, ModuleFactory factory) { factories_[std::move(name)] = std::move(factory); }

std::shared_ptr<Submodule> Registry::Lookup(std::string_view name) const {
  auto it = factories_.find(name);
  if (it == factories_.end()) return nullptr;
  return it->second();
}

const Registry& DefaultRegistry() {
  // Never destroyed: abandoned module workers may outlive the run.
  static const Registry* registry = new Registry(BuildDefaultRegistry());
  return *registry;
}

std::string UnavailableModuleError(std::string_view name) {
  return "module " + std::string(name) + " is not available in this build";
}

}  // namespace orvak::modules
