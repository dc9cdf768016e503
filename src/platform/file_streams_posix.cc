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

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::filesystem::path& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) {
    // The creation mask must neither loosen nor tighten the requested mode.
    ::fchmod(fd, static_cast<mode_t>(mode));
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(handle_);
}

MaybeError OutputFile::Write(std::string_view data, size_t* written) {
  if (handle_ < 0) {
    if (written != nullptr) *written = 0;
    return Error("write " + path_.string() + ": file already closed");
  }
  if (int e = WriteAllFd(handle_, data, written)) return Describe("write", path_, e);
  return std::nullopt;
}

MaybeError OutputFile::Close() {
  if (handle_ < 0) return std::nullopt;
  int rc = ::close(handle_);
  handle_ = -1;
  if (rc != 0 && errno != EINTR) return Describe("close", path_, errno);
  return std::nullopt;
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Describe("open", path, errno));
  return std::unique_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() { ::close(handle_); }

Result<size_t> InputFile::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Describe("read", path_, errno));
  }
}

Result<uint32_t> FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Describe("stat", path, errno));
  return static_cast<uint32_t>(st.st_mode & 07777);
}

}  // namespace orvak::platform
