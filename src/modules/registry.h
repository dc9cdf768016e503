#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/submodule.h"

namespace orvak::modules {

// Every module the updater knows, in the order of uninstall runs and their report entries.
inline constexpr const char* kKnownModules[] = {
    "hello-world", "tarnivex-agent", "system-monitor", "nsclient", "vab", "winrm",
};

using ModuleFactory = std::function<std::shared_ptr<Submodule>()>;

// Modules by exact, case-sensitive name; each lookup makes a fresh instance.
class Registry {
 public:
  void Register(std::string name, ModuleFactory factory);
  // A new instance, or nullptr when no module has that name.
  std::shared_ptr<Submodule> Lookup(std::string_view name) const;

 private:
  std::map<std::string, ModuleFactory, std::less<>> factories_;
};

// The program's registry: the known modules that this build carries.
const Registry& DefaultRegistry();

}  // namespace orvak::modules
