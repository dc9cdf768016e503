/*
 * Reads whole files and replaces them atomically on Windows. WriteFileAtomic writes to a fresh
 * temporary beside the target, flushes it, and swaps it in with one MoveFileExW under
 * RetryWhileBusy. The temporary is deleted whenever a later step fails.
 */
#include "platform/files.h"

#include <string>

#include "base/uuid.h"
#include "platform/busy_files.h"
#include "platform/busy_files_win.h"
#include "platform/win_text.h"

namespace orvak::platform {
namespace {

std::string Describe(std::string_view op, const std::filesystem::path& path) {
  return LastError(std::string(op) + " " + path.string());
}

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    // Each WriteFile takes at most 1 GiB. The view drops what was written, so a partial write
    // continues from there.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  // Sharing everything lets others write, rename or delete the file during the read. The result is
  // whatever the reads return until one gives zero bytes.
  OwnedHandle file(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(Describe("open", path));
  std::string data;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return Fail(Describe("read", path));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

MaybeError WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  auto temporary = NewTemporarySibling(path);
  if (!temporary) return temporary.error();
  const std::filesystem::path& tmp = *temporary;

  {
    // Share mode 0 keeps every other open out while the temporary is written, and CREATE_NEW
    // refuses an existing name.
    OwnedHandle file(::CreateFileW(WidePath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Error(Describe("open", tmp));
    if (!WriteAll(file.get(), data)) {
      // The error is captured first, so its text describes the write. The handle is then closed,
      // because the file was opened without delete sharing and could not be deleted while open.
      Error err(Describe("write", tmp));
      file.Reset();
      ::DeleteFileW(WidePath(tmp).c_str());
      return err;
    }
    if (!::FlushFileBuffers(file.get())) {
      Error err(Describe("sync", tmp));
      file.Reset();
      ::DeleteFileW(WidePath(tmp).c_str());
      return err;
    }
  }
  // Replaces the old file in one step; write-through makes the rename itself durable.
  auto renamed = RetryWhileBusy("rename " + path.string(), [&]() -> FileAttempt {
    // The same replace-existing, write-through move as MoveFileReplacing; a busy target is
    // retried.
    if (::MoveFileExW(WidePath(tmp).c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD code = ::GetLastError();
    return {Error("rename " + path.string() + ": " + SystemErrorText(code)), IsBusyError(code)};
  });
  // The move failed, so the temporary is deleted, and the old file at `path` is unchanged.
  if (renamed) {
    ::DeleteFileW(WidePath(tmp).c_str());
    return renamed;
  }
  return std::nullopt;
}

bool PathExists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  // This succeeds only when the attributes can be read, so an inaccessible path counts as absent.
  return ::GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &info) != 0;
}

}  // namespace orvak::platform
