#include "platform/file_moves.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvak::platform {

MaybeError MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from.string() + " " + to.string() + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

MaybeError RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Error("remove " + path.string() + ": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace orvak::platform
