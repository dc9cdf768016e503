#pragma once

// Shared by the POSIX sources of this folder only.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace orvak::platform {

// Writes all of `data`, going on after interruptions; 0 or the errno of the failure.
// `written` receives the bytes written either way.
inline int WriteAllFd(int fd, std::string_view data, size_t* written = nullptr) {
  size_t off = 0;
  int err = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = off;
  return err;
}

}  // namespace orvak::platform
