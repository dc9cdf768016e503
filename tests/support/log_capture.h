#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_writer.h"
#include "core/logger.h"

namespace orvak::testing {

// Keeps every line written to it.
class MemoryWriter : public core::LineWriter {
 public:
  MaybeError Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Refuses every line with the given error text.
class FailingWriter : public core::LineWriter {
 public:
  explicit FailingWriter(std::string error) : error_(std::move(error)) {}
  MaybeError Write(std::string_view) override { return Error(error_); }

 private:
  std::string error_;
};

// While it lives, the core logger writes into memory only, stamps entries with `now`
// and has no forward hook. Afterwards it writes to standard output only.
class CoreLogCapture {
 public:
  explicit CoreLogCapture(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  ~CoreLogCapture();
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;

  std::vector<std::string> Lines() const { return writer_->Lines(); }

 private:
  std::shared_ptr<MemoryWriter> writer_;
};

}  // namespace orvak::testing
