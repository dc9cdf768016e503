/*
 * Simulates a scanner's hold: an empty marker file beside the target stands for an open handle,
 * and HeldBusy checks only whether the marker exists.
 */
#include "platform/busy_files.h"
#include "platform/busy_files_posix.h"

#include <fcntl.h>
#include <unistd.h>

namespace orvak::platform {
namespace {

std::filesystem::path Marker(const std::filesystem::path& path) {
  std::filesystem::path marker = path;
  marker += ".sim-busy";
  return marker;
}

}  // namespace

bool HeldBusy(const std::filesystem::path& path) { return ::access(Marker(path).c_str(), F_OK) == 0; }

BusyFileForTesting::BusyFileForTesting(const std::filesystem::path& path) : path_(path) {
  // Only the marker is created and the target is never touched; if the marker cannot be made,
  // held_ stays false and Release leaves any existing marker alone.
  int fd = ::open(Marker(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    held_ = true;
  }
}

BusyFileForTesting::~BusyFileForTesting() { Release(); }

bool BusyFileForTesting::held() const { return held_; }

void BusyFileForTesting::Release() {
  if (held_) ::unlink(Marker(path_).c_str());
  held_ = false;
}

}  // namespace orvak::platform
