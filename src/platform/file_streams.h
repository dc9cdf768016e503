#pragma once

// Files read or written piece by piece (log files and their compressed copies). A new file
// can take the access rights of another, as the log writer carries them from one file to
// the next.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

class OutputFile {
 public:
  // Opens an existing file for writing at its end; fails when it does not exist.
  static Result<std::unique_ptr<OutputFile>> OpenAppend(const std::filesystem::path& path);
  // Creates the file, or empties an existing one, which keeps its own access rights. A new
  // file takes those of `like` when that file exists, else the default ones (readable by
  // all, writable by the owner; on Windows, what the folder hands down).
  static Result<std::unique_ptr<OutputFile>> Create(const std::filesystem::path& path,
                                                    const std::filesystem::path& like = {});
  // A file that a tool will read later, made afresh: a file or link at `path` is removed as
  // itself, never followed, and the file is then created exclusively, so nothing that someone
  // else made or points to is ever written through. A folder in the way is an error. POSIX:
  // mode 0600; Windows: the access list the folder hands down, others allowed to read only
  // while it is open.
  static Result<std::unique_ptr<OutputFile>> CreateFresh(const std::filesystem::path& path);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`. `written` (optional) receives what reached the file, also on failure.
  MaybeError Write(std::string_view data, size_t* written = nullptr);
  MaybeError Close();

 private:
  struct Native;
  OutputFile(std::unique_ptr<Native> native, std::filesystem::path path);
  std::unique_ptr<Native> native_;
  std::filesystem::path path_;
};

class InputFile {
 public:
  static Result<std::unique_ptr<InputFile>> Open(const std::filesystem::path& path);

  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buffer, size_t size);

 private:
  struct Native;
  InputFile(std::unique_ptr<Native> native, std::filesystem::path path);
  std::unique_ptr<Native> native_;
  std::filesystem::path path_;
};

}  // namespace orvak::platform
