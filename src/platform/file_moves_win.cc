#include "platform/file_moves.h"

#include <windows.h>

#include "platform/win_text.h"

namespace orvak::platform {

MaybeError MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error("rename " + Narrow(from.wstring()) + " " + Narrow(to.wstring()) + ": " + SystemErrorText(GetLastError()));
  }
  return std::nullopt;
}

MaybeError RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return Error("remove " + Narrow(path.wstring()) + ": " + SystemErrorText(GetLastError()));
  return std::nullopt;
}

}  // namespace orvak::platform
