#include "platform/self_replace_system.h"
#include "platform/posix_fd.h"
#include "platform/busy_files.h"
#include "platform/busy_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>


namespace orvak::platform {
namespace {

std::string Describe(const std::string& op, const std::filesystem::path& path, int err) {
  return op + " " + path.string() + ": " + std::strerror(err);
}

MaybeError Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "rename " + from.string() + " " + to.string();
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    if (HeldBusy(from) || HeldBusy(to)) return {Error(what + ": " + kSharingViolationText), true};
    if (::rename(from.c_str(), to.c_str()) != 0) return {Error(what + ": " + std::strerror(errno))};
    return {};
  });
}

MaybeError WriteExecutable(const std::filesystem::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Error(Describe("open", path, errno));
  ::fchmod(fd, 0755);  // also when the file was left by an earlier attempt
  if (int e = WriteAllFd(fd, data)) {
    ::close(fd);
    return Error(Describe("write", path, e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error(Describe("sync", path, e));
  }
  if (::close(fd) != 0) return Error(Describe("close", path, errno));
  return std::nullopt;
}

// Windows refuses to delete an image while a process runs from it. The stand-in does the
// same: a file that is some process's executable is "in use".
bool RunningAsImage(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    struct stat image {};
    std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    if (::stat(exe.c_str(), &image) == 0 && image.st_dev == file.st_dev && image.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

MaybeError WriteNewImage(const std::filesystem::path& path, const std::string& data) {
  return WriteExecutable(path, data);
}

MaybeError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = Rename(from, to)) return err;
  // The rename is done; syncing its folder makes it last through a power cut, and a sync
  // that fails cannot undo it, so it is not an error of the rename.
  int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

MaybeError RenameAside(const std::filesystem::path& from, const std::filesystem::path& to) { return Rename(from, to); }

void TryDelete(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The leading point of the side file's name already hides it.
void RetireOldImage(const std::filesystem::path& path) {
  if (!RunningAsImage(path)) ::unlink(path.c_str());
}

}  // namespace orvak::platform
