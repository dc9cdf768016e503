#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

void Note(MaybeError& first, const fs::path& shown, int err) {
  if (!first) first = Error("remove " + shown.string() + ": " + std::strerror(err));
}

void RemoveEntryAt(int parent, const std::string& name, const fs::path& shown, MaybeError& first);

// Removes what the folder open as `dir` holds; takes the descriptor. Working through
// descriptors keeps every step inside the folder that was checked, even if someone swaps a
// folder on the way for a link.
void EmptyFolder(int dir, const fs::path& shown, MaybeError& first) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    Note(first, shown, errno);
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const auto& name : names) RemoveEntryAt(::dirfd(stream), name, shown / name, first);
  ::closedir(stream);
}

void RemoveEntryAt(int parent, const std::string& name, const fs::path& shown, MaybeError& first) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) Note(first, shown, errno);
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) Note(first, shown, errno);
    return;
  }
  // O_NOFOLLOW: a folder replaced by a link since the look above is not entered.
  int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) EmptyFolder(dir, shown, first);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  if (errno == ENOTDIR && ::unlinkat(parent, name.c_str(), 0) == 0) return;
  Note(first, shown, errno);
}

}  // namespace

MaybeError RemoveTree(const fs::path& path) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // a trailing separator
  const fs::path parent_path = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Error("remove " + path.string() + ": " + std::strerror(errno));
  }
  MaybeError first;
  RemoveEntryAt(parent, target.filename().string(), path, first);
  ::close(parent);
  return first;
}

}  // namespace orvak::platform
