#include "modules/module_folder.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/protected_folder.h"

namespace orvak::modules {

Result<std::vector<std::string>> SecureModuleFolder(std::string_view windows_folder) {
  auto fail = [&](const std::string& why) {
    return Fail(std::string(windows_folder) + " cannot be made safe to run from: " + why);
  };
  // The folder and each folder between it and the drive's root: whoever owns one of them can
  // change it, or put another in its place, whatever access list it carries. Such a folder is
  // left as it is.
  std::string path(windows_folder);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 3 && path.back() == '/') path.pop_back();
  for (size_t at = path.find('/', 3);; at = path.find('/', at + 1)) {
    if (auto err = platform::CheckOwner(platform::MapPath(path.substr(0, at)))) return fail(err->text());
    if (at == std::string::npos) break;
  }
  auto found = platform::ProtectFolder(platform::MapPath(windows_folder));
  if (!found) return fail(found.error().text());
  return found;
}

}  // namespace orvak::modules
