/*
 * Sorts Win32 failure codes into busy and not busy, and holds a real read handle on a file for
 * tests, which Release or the destructor closes once.
 */
#include "platform/busy_files.h"
#include "platform/busy_files_win.h"

#include "platform/win_text.h"

namespace orvak::platform {

bool IsBusyError(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

BusyFileForTesting::BusyFileForTesting(const std::filesystem::path& path) : path_(path) {
  // Readers may share it; writers, renames and deletes may not, as a scanner opens files.
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // With OPEN_EXISTING a missing file is not created, and the hold then reports not held.
  if (h != INVALID_HANDLE_VALUE) {
    handle_ = h;
    held_ = true;
  }
}

BusyFileForTesting::~BusyFileForTesting() { Release(); }

bool BusyFileForTesting::held() const { return held_; }

void BusyFileForTesting::Release() {
  // Only a taken hold is closed; because held_ is cleared afterwards, the destructor after an
  // explicit Release closes nothing.
  if (held_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  held_ = false;
}

}  // namespace orvak::platform
