#pragma once

#include <string>

#include "base/json.h"
#include "modules/submodule.h"

namespace orvak::modules {

// The hello-world module's settings.
struct HelloWorldBackendConfig {
  std::string Message;
};

constexpr auto DescribeRecord(std::type_identity<HelloWorldBackendConfig>) {
  return record::Describe("helloworld.HelloWorldBackendConfig",
                          record::Field{"message", "Message", &HelloWorldBackendConfig::Message});
}

// Exercises the module chain (configuration fetch, decode, core log) without touching the
// machine.
class HelloWorldModule : public Submodule {
 public:
  static constexpr const char kName[] = "hello-world";

  // Codes: 4 the configuration fetch failed, 5 its data is not the settings record. A reply
  // that is not a JSON object throws.
  ModuleResult ModuleInit(SubmoduleConfig config) override;
  std::string ModuleName() const override { return kName; }
  ModuleResult ModuleUninstall(SubmoduleConfig config) override;
};

}  // namespace orvak::modules
