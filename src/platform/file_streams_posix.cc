/*
 * Backs OutputFile and InputFile on POSIX with a plain descriptor in Native, opened by the static
 * factories and closed by Close or the destructors. The factories differ in the mode a new file
 * gets: Create copies the permission bits of `like` or uses 0644, CreateFresh forces 0600, and
 * OpenAppend keeps the file's own. Describe builds each error from the operation, the path and
 * strerror. Every open passes O_CLOEXEC, so the descriptors are not inherited across exec.
 */
#include "platform/file_streams.h"
#include "platform/posix_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvak::platform {
namespace {

Error Describe(const char* op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Owner reads and writes; group and others read only.
constexpr mode_t kDefaultMode = 0644;

}  // namespace

struct OutputFile::Native {
  int fd = -1;
};

struct InputFile::Native {
  int fd = -1;
};

OutputFile::OutputFile(std::unique_ptr<Native> native, std::filesystem::path path)
    : native_(std::move(native)), path_(std::move(path)) {}

InputFile::InputFile(std::unique_ptr<Native> native, std::filesystem::path path)
    : native_(std::move(native)), path_(std::move(path)) {}

Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(std::make_unique<Native>(fd), path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::filesystem::path& path,
                                                       const std::filesystem::path& like) {
  mode_t mode = kDefaultMode;
  struct stat st {};
  // stat follows links. Masking with 07777 keeps the permission bits plus setuid, setgid and
  // sticky, and drops the file type. When `like` is empty or cannot be examined, the default
  // stays.
  if (!like.empty() && ::stat(like.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // O_EXCL tries a new file first, because only a newly made file takes `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    // The creation mask must neither loosen nor tighten the requested mode.
    ::fchmod(fd, mode);
  } else if (errno == EEXIST) {
    // The name exists, so it is opened and truncated instead; no mode applies here, and the file
    // keeps its own rights.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(std::make_unique<Native>(fd), path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::CreateFresh(const std::filesystem::path& path) {
  // unlink takes a link itself away and refuses a folder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Describe("remove", path, errno));
  // O_EXCL with O_NOFOLLOW makes the open fail, rather than follow it, when a file or link appears
  // at the name after the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Describe("create", path, errno));
  ::fchmod(fd, 0600);
  return std::unique_ptr<OutputFile>(new OutputFile(std::make_unique<Native>(fd), path));
}

OutputFile::~OutputFile() {
  if (native_->fd >= 0) ::close(native_->fd);
}

MaybeError OutputFile::Write(std::string_view data, size_t* written) {
  // After Close the descriptor is -1, so a write then fails and reports zero bytes written.
  if (native_->fd < 0) {
    if (written != nullptr) *written = 0;
    return Error("write " + path_.string() + ": file already closed");
  }
  if (int e = WriteAllFd(native_->fd, data, written)) return Describe("write", path_, e);
  return std::nullopt;
}

MaybeError OutputFile::Close() {
  if (native_->fd < 0) return std::nullopt;
  int rc = ::close(native_->fd);
  native_->fd = -1;
  // EINTR is not reported, and the descriptor is marked closed either way, so it is never closed a
  // second time.
  if (rc != 0 && errno != EINTR) return Describe("close", path_, errno);
  return std::nullopt;
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<InputFile>(new InputFile(std::make_unique<Native>(fd), path));
}

// Unlike OutputFile there is no Close, so the descriptor is always still open here.
InputFile::~InputFile() { ::close(native_->fd); }

Result<size_t> InputFile::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(native_->fd, buffer, size);
    // Zero means end of file. Only EINTR is retried; any other failure ends the call.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Describe("read", path_, errno));
  }
}

}  // namespace orvak::platform
