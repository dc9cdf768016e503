/*
 * On Windows, paths pass through unchanged except that forward slashes become backslashes; the
 * executable path comes from GetModuleFileNameW.
 */
#include "platform/paths.h"

#include "platform/win_text.h"

namespace orvak::platform {

// Drive paths are the machine's own; only the separators are made uniform.
std::filesystem::path MapPath(std::string_view windows_path) {
  std::wstring p = Widen(windows_path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return std::filesystem::path(p);
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Fail(LastError("cannot determine the running executable"));
    // A result equal to the buffer size means the name was cut off, so the buffer doubles and the
    // call repeats.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orvak::platform
