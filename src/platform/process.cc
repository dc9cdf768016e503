/*
 * Helpers shared by both platforms' process code: the timeout error's text, and the environment a
 * spec asks for.
 */
#include "platform/process.h"

namespace orvak::platform {

Error ToolTimedOut(const std::string& program, std::chrono::milliseconds timeout) {
  return Error("exec: \"" + program + "\": timed out after " + std::to_string(timeout.count()) + " ms");
}

Result<std::optional<ChildEnvironment>> EnvironmentFor(const ProcessSpec& spec) {
  // nullopt here means the child inherits this process's environment.
  if (!spec.system_environment) return std::nullopt;
  auto env = SystemEnvironment();
  if (!env) return std::unexpected(env.error());
  return std::optional<ChildEnvironment>(std::move(*env));
}

}  // namespace orvak::platform
