/*
 * Backs OutputFile and InputFile on Windows with an OwnedHandle in Native, opened by the factories
 * and closed when the handle is released or reset. The share mode sets what other processes may do
 * while the file is open: OpenAppend, Create and Open allow them everything, while CreateFresh
 * allows them only to read. Write and Read split large requests into pieces of at most 1 GiB,
 * because the system calls take a DWORD length.
 */
#include "platform/file_streams.h"

#include <string>

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

Error Describe(const char* op, const std::filesystem::path& path) {
  return Error(LastError(std::string(op) + " " + path.string()));
}

// Other opens may read, write, delete or rename the file while this one holds it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

struct OutputFile::Native {
  OwnedHandle file;
};

struct InputFile::Native {
  OwnedHandle file;
};

OutputFile::OutputFile(std::unique_ptr<Native> native, std::filesystem::path path)
    : native_(std::move(native)), path_(std::move(path)) {}

InputFile::InputFile(std::unique_ptr<Native> native, std::filesystem::path path)
    : native_(std::move(native)), path_(std::move(path)) {}

Result<std::unique_ptr<OutputFile>> OutputFile::OpenAppend(const std::filesystem::path& path) {
  // Append access only: every write lands at the current end of the file.
  OwnedHandle file(::CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Describe("open", path));
  auto native = std::make_unique<Native>();
  native->file = std::move(file);
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(native), path));
}

// New files take the access rights the folder hands down, which is what `like` got too.
Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::filesystem::path& path, const std::filesystem::path&) {
  // CREATE_ALWAYS truncates an existing file, which keeps its own security, or creates a new one.
  // The `like` argument goes unused.
  OwnedHandle file(::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Describe("open", path));
  auto native = std::make_unique<Native>();
  native->file = std::move(file);
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(native), path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::CreateFresh(const std::filesystem::path& path) {
  const std::wstring wide = WidePath(path);
  // A symbolic link or junction reports its own attributes here, with FILE_ATTRIBUTE_REPARSE_POINT
  // set, rather than those of its target.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // When nothing can be found at the name, nothing is removed, and CREATE_NEW below still fails if
  // something is there after all.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // A plain folder is refused; only a folder that is itself a link gets removed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) return Fail("remove " + path.string() + ": a folder is in the way");
    // Either call removes a link itself, never what it points to; a junction or folder link
    // goes as a folder entry.
    if ((link && (attributes & FILE_ATTRIBUTE_DIRECTORY)) ? !::RemoveDirectoryW(wide.c_str())
                                                          : !::DeleteFileW(wide.c_str())) {
      return std::unexpected(Describe("remove", path));
    }
  }
  // CREATE_NEW fails if anything reappeared at the name after the removal. FILE_SHARE_READ alone
  // lets others read while the file is open, but not write or delete it.
  OwnedHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Describe("create", path));
  auto native = std::make_unique<Native>();
  native->file = std::move(file);
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(native), path));
}

OutputFile::~OutputFile() = default;

MaybeError OutputFile::Write(std::string_view data, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  if (!native_->file) return Error("write " + path_.string() + ": file already closed");
  while (done < data.size()) {
    size_t left = data.size() - done;
    // The cap keeps each request within a DWORD. For example, 3 GiB of data goes out as three 1
    // GiB calls; a short write only advances `done`, and the loop goes on.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(native_->file.get(), data.data() + done, chunk, &n, nullptr)) {
      // This counts only the bytes that calls before the failing one reported as written.
      if (written != nullptr) *written = done;
      return Describe("write", path_);
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return std::nullopt;
}

MaybeError OutputFile::Close() {
  if (!native_->file) return std::nullopt;
  // The handle is released before CloseHandle, so OwnedHandle never closes it again, even when
  // CloseHandle fails. A later Write or Close then sees no handle.
  HANDLE h = native_->file.release();
  if (!::CloseHandle(h)) return Describe("close", path_);
  return std::nullopt;
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::filesystem::path& path) {
  OwnedHandle file(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Describe("open", path));
  auto native = std::make_unique<Native>();
  native->file = std::move(file);
  return std::unique_ptr<InputFile>(new InputFile(std::move(native), path));
}

InputFile::~InputFile() = default;

Result<size_t> InputFile::Read(char* buffer, size_t size) {
  // A request over 1 GiB is cut to 1 GiB, and the caller calls again for the rest. A successful
  // read of zero bytes marks the end of the file.
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(native_->file.get(), buffer, want, &n, nullptr)) return std::unexpected(Describe("read", path_));
  return static_cast<size_t>(n);
}

}  // namespace orvak::platform
