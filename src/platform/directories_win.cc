/*
 * Provides the temporary directory and exclusive directory creation through Win32 calls.
 */
#include "platform/directories.h"

#include <windows.h>

#include "platform/win_text.h"

namespace orvak::platform {

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // A zero return means failure, in which case the fixed default is used; the trim that follows
  // keeps a drive root such as "C:\" whole.
  std::string temp = n ? Narrow(std::wstring_view(buffer, n)) : "C:\\Windows\\Temp";
  while (temp.size() > 3 && (temp.back() == '\\' || temp.back() == '/')) temp.pop_back();
  return temp;
}

MaybeError CreateDirectoryExclusive(std::string_view windows_path) {
  if (!CreateDirectoryW(Widen(windows_path).c_str(), nullptr)) {
    return Error("mkdir " + std::string(windows_path) + ": " + SystemErrorText(GetLastError()));
  }
  return std::nullopt;
}

}  // namespace orvak::platform
