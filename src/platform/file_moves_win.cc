/*
 * Moves and deletes files on Windows, each through RetryWhileBusy with a lambda that makes one
 * attempt. A failed attempt carries the system error text and whether IsBusyError counts the code
 * as busy.
 */
#include "platform/file_moves.h"

#include <windows.h>

#include "platform/busy_files.h"
#include "platform/busy_files_win.h"
#include "platform/win_text.h"

namespace orvak::platform {

MaybeError MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "rename " + Narrow(from.wstring()) + " " + Narrow(to.wstring());
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    // Replace-existing lets the move overwrite a file at `to`; write-through makes MoveFileExW
    // return only once the move has been flushed to disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD code = ::GetLastError();
    return {Error(what + ": " + SystemErrorText(code)), IsBusyError(code)};
  });
}

MaybeError RemoveFile(const std::filesystem::path& path) {
  const std::string what = "remove " + Narrow(path.wstring());
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    if (::DeleteFileW(path.c_str())) return {};
    DWORD code = ::GetLastError();
    return {Error(what + ": " + SystemErrorText(code)), IsBusyError(code)};
  });
}

}  // namespace orvak::platform
