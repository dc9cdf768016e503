#pragma once

// A downloaded program or package between its check and its run. The program runs it as
// SYSTEM, so what runs must be what was checked: the file is created under a fresh name that
// nobody can guess, exclusively (never an existing file or a link planted at the name), for
// this account alone, and held open from its first byte until it is removed.
//
// Windows: once sealed, the one open of it allows others to read and nothing else, so no
// process can write, replace or delete it while it is held. POSIX stand-in, which cannot
// refuse others: mode 0600, the descriptor kept, and Check tells whether the name still leads
// to the same file (device and inode) with the content that was sealed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"

namespace orvak::platform {

class HeldFile {
 public:
  // Creates `folder`/`prefix` + sixteen random hexadecimal digits + `suffix` (a host path);
  // fails rather than open anything that exists at that name.
  static Result<std::unique_ptr<HeldFile>> Create(const std::filesystem::path& folder, std::string_view prefix,
                                                  std::string_view suffix);
  // Creates exactly `path`; fails when anything, a link included, is there.
  static Result<std::unique_ptr<HeldFile>> CreateAt(const std::filesystem::path& path);

  // Closes and removes the file.
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends `data`; `written` (optional) receives what reached the file. Only before Seal.
  MaybeError Write(std::string_view data, size_t* written = nullptr);

  // Ends the writing: from here on the file is held for reading only, and its content is
  // checked against what was written.
  MaybeError Seal();

  // Whether the name still leads to the held file, with the content it was sealed with: the
  // last look before the file is handed to a program.
  MaybeError Check();

  // Writes the sealed content, read through the held open, to `destination` (replaced as a
  // whole, never half written).
  MaybeError CopyTo(const std::filesystem::path& destination);

  // Closes and removes the file; an error when it could not be removed.
  MaybeError Remove();

 private:
  struct Native;
  // Each side's own, so that the shared part never needs to see inside.
  struct NativeDeleter {
    void operator()(Native* native) const;
  };
  using NativePtr = std::unique_ptr<Native, NativeDeleter>;
  HeldFile(NativePtr native, std::filesystem::path path);

  // Each side's system calls.
  static Result<NativePtr> OpenNew(const std::filesystem::path& path);
  MaybeError WriteNative(std::string_view data, size_t* written);
  MaybeError ReopenForReading();
  // Hands the content, from its start, to `sink` piece by piece.
  MaybeError ReadThrough(const std::function<void(std::string_view)>& sink);
  // An error unless `path_` names the file held open.
  MaybeError SameFileAtPath();
  MaybeError CloseAndDelete();

  MaybeError Digest(std::string& out);

  NativePtr native_;
  std::filesystem::path path_;
  Sha256Stream written_digest_;
  uint64_t written_size_ = 0;
  std::string sealed_digest_;  // empty until sealed
  bool removed_ = false;
};

}  // namespace orvak::platform
