/*
 * Gives HeldFile a POSIX descriptor that is opened read-write once and kept until removal. Since
 * POSIX cannot refuse access to others, Seal only syncs the file. ReadThrough reads with pread
 * from offset zero, and SameFileAtPath compares the device and inode behind the name with those of
 * the descriptor.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_fd.h"

namespace orvak::platform {
namespace {

Error Describe(const char* op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

struct HeldFile::Native {
  int fd = -1;
  // The descriptor closes with Native, so a HeldFile dropped without Remove does not leak it.
  ~Native() {
    if (fd >= 0) ::close(fd);
  }
};

void HeldFile::NativeDeleter::operator()(Native* native) const { delete native; }

Result<HeldFile::NativePtr> HeldFile::OpenNew(const std::filesystem::path& path) {
  NativePtr native(new Native);
  // O_EXCL and O_NOFOLLOW make the open fail on any existing file or planted link. O_RDWR lets the
  // same descriptor serve the later reads.
  native->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (native->fd < 0) return std::unexpected(Describe("create", path, errno));
  // The creation mask must not loosen or tighten it either way.
  ::fchmod(native->fd, 0600);
  return native;
}

MaybeError HeldFile::WriteNative(std::string_view data, size_t* written) {
  if (int e = WriteAllFd(native_->fd, data, written)) return Describe("write", path_, e);
  return std::nullopt;
}

// Nothing to reopen: no share mode here to take write access away from others.
MaybeError HeldFile::ReopenForReading() {
  // This flushes the written bytes to disk before they are hashed for the seal.
  if (::fsync(native_->fd) != 0) return Describe("flush", path_, errno);
  return std::nullopt;
}

MaybeError HeldFile::ReadThrough(const std::function<void(std::string_view)>& sink) {
  char buffer[1 << 16];
  off_t offset = 0;
  while (true) {
    // pread takes an explicit offset, so each pass starts at byte zero without moving the
    // descriptor's own position.
    ssize_t n = ::pread(native_->fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Describe("read", path_, errno);
    }
    if (n == 0) return std::nullopt;
    sink(std::string_view(buffer, static_cast<size_t>(n)));
    offset += n;
  }
}

MaybeError HeldFile::SameFileAtPath() {
  struct stat held {}, named {};
  if (::fstat(native_->fd, &held) != 0) return Describe("stat", path_, errno);
  // lstat does not follow links, so a link put at the name fails the S_ISREG test below.
  if (::lstat(path_.c_str(), &named) != 0) return Describe("stat", path_, errno);
  if (!S_ISREG(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return Error(path_.string() + " is no longer the file that was checked");
  }
  // A second hard link would leave another name that leads to the same content.
  if (named.st_nlink != 1) return Error(path_.string() + " has " + std::to_string(named.st_nlink) + " names");
  return std::nullopt;
}

MaybeError HeldFile::CloseAndDelete() {
  if (native_->fd >= 0) {
    ::close(native_->fd);
    // The -1 stops Native's destructor from closing the descriptor a second time.
    native_->fd = -1;
  }
  // The name goes, whatever it leads to now: the folder is the program's own.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Describe("remove", path_, errno);
  return std::nullopt;
}

}  // namespace orvak::platform
