/*
 * Provides the temporary directory and exclusive directory creation on POSIX, mapping Windows
 * paths into the simulated machine's tree through MapPath.
 */
#include "platform/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::platform {

std::string TempDirectory() {
  std::string temp = "C:\\Windows\\Temp";
  if (auto text = ReadFile(MachineDir() / "environment.json")) {
    auto env = json::Parse(*text);
    // A missing file, bad JSON or a TEMP that is not a string keeps the default.
    if (env && env->is_object() && env->contains("TEMP") && (*env)["TEMP"].is_string()) {
      temp = (*env)["TEMP"].get<std::string>();
    }
  }
  while (temp.size() > 3 && (temp.back() == '\\' || temp.back() == '/')) temp.pop_back();
  // The trimming above stops at three characters so that "C:\" keeps its backslash; creation
  // errors land in ec and are ignored, and the text is returned regardless.
  std::error_code ec;
  std::filesystem::create_directories(MapPath(temp), ec);
  return temp;
}

MaybeError CreateDirectoryExclusive(std::string_view windows_path) {
  const auto path = MapPath(windows_path);
  // mkdir fails with EEXIST on any existing entry, file or directory, so the system itself
  // enforces exclusivity.
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Windows words for the two common failures, so callers read the same texts on both.
    if (errno == EEXIST) return Error("mkdir " + std::string(windows_path) + ": Cannot create a file when that file already exists.");
    if (errno == ENOENT) return Error("mkdir " + std::string(windows_path) + ": The system cannot find the path specified.");
    return Error("mkdir " + std::string(windows_path) + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace orvak::platform
