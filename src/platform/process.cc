#include "platform/process.h"

namespace orvak::platform {

Error ToolTimedOut(const std::string& program, std::chrono::milliseconds timeout) {
  return Error("exec: \"" + program + "\": timed out after " + std::to_string(timeout.count()) + " ms");
}

}  // namespace orvak::platform
