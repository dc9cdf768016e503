/*
 * Windows versions of the file operations that self-replacement needs: writing the new image, two
 * renames that differ only in write-through, deleting leftovers and retiring the old image. Both
 * renames go through one MoveFileExW call that is handed to RetryWhileBusy, with the attempt
 * marked busy when IsBusyError accepts the system's code. Attributes are reset before writing and
 * deleting so that hidden or read-only leftovers do not block either.
 */
#include "platform/self_replace_system.h"

#include "platform/busy_files.h"
#include "platform/busy_files_win.h"
#include "platform/win_text.h"

namespace orvak::platform {

MaybeError WriteNewImage(const std::filesystem::path& path, const std::string& data) {
  // A leftover may carry the hidden attribute, which CREATE_ALWAYS would refuse to match.
  ::SetFileAttributesW(WidePath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  OwnedHandle file(::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Error(LastError("open " + path.string()));
  std::string_view rest = data;
  while (!rest.empty()) {
    // WriteFile takes a DWORD count, so writes are capped at 1 GiB each: a 3 GiB image goes out as
    // three chunks.
    DWORD chunk = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    DWORD n = 0;
    if (!::WriteFile(file.get(), rest.data(), chunk, &n, nullptr)) return Error(LastError("write " + path.string()));
    // WriteFile may take fewer bytes than asked; only the `n` written are dropped, and the loop
    // carries on from there.
    rest.remove_prefix(n);
  }
  if (!::FlushFileBuffers(file.get())) return Error(LastError("sync " + path.string()));
  // Released first so that a failing close can be reported, and so that OwnedHandle does not close
  // the handle a second time.
  HANDLE h = file.release();
  if (!::CloseHandle(h)) return Error(LastError("close " + path.string()));
  return std::nullopt;
}

namespace {

MaybeError Move(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
  const std::string what = "rename " + from.string() + " " + to.string();
  return RetryWhileBusy(what, [&]() -> FileAttempt {
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite a file already at `to`, such as a leftover
    // side file.
    if (::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | flags)) return {};
    DWORD code = ::GetLastError();
    return {Error(what + ": " + SystemErrorText(code)), IsBusyError(code)};
  });
}

}  // namespace

MaybeError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return Move(from, to, MOVEFILE_WRITE_THROUGH);
}

MaybeError RenameAside(const std::filesystem::path& from, const std::filesystem::path& to) { return Move(from, to, 0); }

void TryDelete(const std::filesystem::path& path) {
  // Hidden and read-only leftovers are deleted too.
  ::SetFileAttributesW(WidePath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(WidePath(path).c_str());
}

void RetireOldImage(const std::filesystem::path& path) {
  // Deletion fails while a process still runs from the image.
  if (::DeleteFileW(WidePath(path).c_str())) return;
  // Still running: hidden until the next replacement removes it.
  ::SetFileAttributesW(WidePath(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace orvak::platform
