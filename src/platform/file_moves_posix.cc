/*
 * Wraps POSIX renames and deletes in RetryWhileBusy, reporting a marker hold as busy with the
 * Windows sharing-violation text; any other failure returns at once with strerror.
 */
#include "platform/file_moves.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/busy_files.h"
#include "platform/busy_files_posix.h"

namespace orvak::platform {

MaybeError MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "rename " + from.string() + " " + to.string();
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    // A hold on either the source or the target counts, so replacing a held destination is retried
    // too.
    if (HeldBusy(from) || HeldBusy(to)) return {Error(what + ": " + kSharingViolationText), true};
    if (::rename(from.c_str(), to.c_str()) != 0) return {Error(what + ": " + std::strerror(errno))};
    return {};
  });
}

MaybeError RemoveFile(const std::filesystem::path& path) {
  const std::string what = "remove " + path.string();
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    if (HeldBusy(path)) return {Error(what + ": " + kSharingViolationText), true};
    if (::unlink(path.c_str()) != 0) return {Error(what + ": " + std::strerror(errno))};
    return {};
  });
}

}  // namespace orvak::platform
