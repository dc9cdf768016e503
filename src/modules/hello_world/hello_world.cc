/*
 * Fetches the module configuration with a null template and insists that the reply is a JSON
 * object. It takes its "data" member, re-encodes it and decodes it into the settings record, whose
 * key is "message", then logs the message. Uninstalling does nothing.
 */
#include "modules/hello_world/hello_world.h"

#include <stdexcept>

#include "backend/agent_conf.h"
#include "core/log.h"

namespace orvak::modules {

ModuleResult HelloWorldModule::ModuleInit(SubmoduleConfig config) {
  auto fetched = backend::RetriveModuleConfig(config.ModuleConfigURL, json::Value());
  if (fetched.error) return {fetched.error, 4};

  // A reply that was accepted but not decoded leaves the null template behind.
  const json::Value& document = fetched.document;
  if (!document.is_object()) {
    throw std::runtime_error("module configuration is " + json::TypeWord(document) + ", not an object");
  }
  json::Value data;
  // When "data" is absent, `data` stays null, and that null is what gets decoded.
  if (auto it = document.find("data"); it != document.end()) data = *it;

  auto settings = json::DecodeText<HelloWorldBackendConfig>(json::Encode(data));
  if (!settings) {
    std::string text = "error casting backendConfig raw data: " + settings.error().text();
    core::Log(core::kInfo, text, kName, config.AgentState);
    return {Error(text), 5};
  }
  core::Log(core::kInfo, "Hi from the agent module hello-world: " + settings->Message, kName, config.AgentState);
  return {std::nullopt, 0};
}

// Nothing is undone, since init only reads and logs.
ModuleResult HelloWorldModule::ModuleUninstall(SubmoduleConfig) { return {std::nullopt, 0}; }

}  // namespace orvak::modules
