#pragma once

// Files read or written piece by piece (log files and their compressed copies), with the
// permission bits that the log writer carries over from one file to the next.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvak::platform {

// Readable by all, writable by the owner only.
inline constexpr uint32_t kDefaultFileMode = 0644;

class OutputFile {
 public:
  // Opens an existing file for writing at its end; fails when it does not exist.
  static Result<std::unique_ptr<OutputFile>> OpenAppend(const std::filesystem::path& path);
  // Creates the file with exactly `mode` (whatever the process's creation mask), or empties
  // an existing one, which keeps its own mode.
  static Result<std::unique_ptr<OutputFile>> Create(const std::filesystem::path& path,
                                                    uint32_t mode = kDefaultFileMode);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`. `written` (optional) receives what reached the file, also on failure.
  MaybeError Write(std::string_view data, size_t* written = nullptr);
  MaybeError Close();

 private:
  OutputFile(int handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  int handle_;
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
  InputFile(int handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  int handle_;
  std::filesystem::path path_;
};

// The permission bits of a file (following links).
Result<uint32_t> FileMode(const std::filesystem::path& path);

}  // namespace orvak::platform
