/*
 * Reads whole files and replaces them atomically on POSIX. WriteFileAtomic writes to a fresh
 * random temporary name beside the target, syncs it, renames it over the target under
 * RetryWhileBusy, and then syncs the folder. Each failure after the temporary is created removes
 * the temporary again.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/uuid.h"
#include "platform/busy_files.h"
#include "platform/busy_files_posix.h"
#include "platform/posix_fd.h"

namespace orvak::platform {
namespace {

std::string Describe(const std::string& op, const std::filesystem::path& path, int err) {
  return op + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Describe("open", path, errno));
  std::string data;
  // The file is read in 64 KiB pieces until read returns zero. An interrupted read is retried.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Describe("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

MaybeError WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  auto temporary = NewTemporarySibling(path);
  if (!temporary) return temporary.error();
  const std::filesystem::path& tmp = *temporary;

  // O_EXCL refuses to reuse anything already at the random name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error(Describe("open", tmp, errno));
  ::fchmod(fd, 0644);  // the umask must not loosen or tighten what others may read
  // On a write or sync failure the temporary is closed and unlinked, and the target stays
  // untouched.
  if (int e = WriteAllFd(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(Describe("write", tmp, e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(Describe("sync", tmp, e));
  }
  ::close(fd);
  auto renamed = RetryWhileBusy("rename " + path.string(), [&]() -> FileAttempt {
    // While HeldBusy reports the target as held, the attempt fails as busy with the
    // sharing-violation text, without renaming.
    if (HeldBusy(path)) return {Error("rename " + path.string() + ": " + kSharingViolationText), true};
    if (::rename(tmp.c_str(), path.c_str()) != 0) return {Error(Describe("rename", path, errno))};
    return {};
  });
  // The rename failed, so the temporary is discarded and the old target remains as it was.
  if (renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

bool PathExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace orvak::platform
