#include "modules/module_folder.h"

#include "platform/paths.h"
#include "platform/protected_folder.h"

namespace orvak::modules {

Result<std::vector<std::string>> SecureModuleFolder(std::string_view windows_folder) {
  auto found = platform::ProtectFolder(platform::MapPath(windows_folder));
  if (!found) return Fail(std::string(windows_folder) + " cannot be made safe to run from: " + found.error().text());
  return found;
}

}  // namespace orvak::modules
