#include "platform/held_file.h"

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

Error Describe(const char* op, const std::filesystem::path& path) {
  return Error(LastError(std::string(op) + " " + path.string()));
}

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(HANDLE file, FileId& id, BY_HANDLE_FILE_INFORMATION* info_out = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  if (info_out != nullptr) *info_out = info;
  return true;
}

}  // namespace

struct HeldFile::Native {
  OwnedHandle file;
  FileId id;
};

void HeldFile::NativeDeleter::operator()(Native* native) const { delete native; }

Result<HeldFile::NativePtr> HeldFile::OpenNew(const std::filesystem::path& path) {
  NativePtr native(new Native);
  // CREATE_NEW: an existing file, or a link planted at the name, fails the call. The access
  // list comes from the folder, which only SYSTEM and Administrators may enter.
  native->file = OwnedHandle(::CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!native->file) return std::unexpected(Describe("create", path));
  if (!IdOf(native->file.get(), native->id)) return std::unexpected(Describe("stat", path));
  return native;
}

MaybeError HeldFile::WriteNative(std::string_view data, size_t* written) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t left = data.size() - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(native_->file.get(), data.data() + done, chunk, &n, nullptr)) {
      *written = done;
      return Describe("write", path_);
    }
    done += n;
  }
  *written = done;
  return std::nullopt;
}

// A program cannot start from, nor an installer open, a file that someone holds with write
// access; so the writing open gives way to one that reads and lets others read only. That
// open fails while anyone else still holds the file for writing.
MaybeError HeldFile::ReopenForReading() {
  if (!::FlushFileBuffers(native_->file.get())) return Describe("flush", path_);
  native_->file.Reset();
  OwnedHandle reader(::CreateFileW(WidePath(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!reader) return Describe("hold", path_);
  FileId id;
  if (!IdOf(reader.get(), id)) return Describe("stat", path_);
  if (!(id == native_->id)) return Error(path_.string() + " was replaced while it was written");
  native_->file = std::move(reader);
  return std::nullopt;
}

MaybeError HeldFile::ReadThrough(const std::function<void(std::string_view)>& sink) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(native_->file.get(), start, nullptr, FILE_BEGIN)) return Describe("read", path_);
  std::string buffer(1 << 16, '\0');
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(native_->file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return Describe("read", path_);
    }
    if (n == 0) return std::nullopt;
    sink(std::string_view(buffer.data(), n));
  }
}

MaybeError HeldFile::SameFileAtPath() {
  // Attributes only: an open that takes part in no sharing check.
  OwnedHandle named(::CreateFileW(WidePath(path_).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named) return Describe("stat", path_);
  FileId id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!IdOf(named.get(), id, &info)) return Describe("stat", path_);
  if (!(id == native_->id) || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return Error(path_.string() + " is no longer the file that was checked");
  }
  if (info.nNumberOfLinks != 1) return Error(path_.string() + " has " + std::to_string(info.nNumberOfLinks) + " names");
  return std::nullopt;
}

MaybeError HeldFile::CloseAndDelete() {
  native_->file.Reset();
  if (!::DeleteFileW(WidePath(path_).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Describe("remove", path_);
  }
  return std::nullopt;
}

}  // namespace orvak::platform
