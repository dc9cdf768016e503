#pragma once

// A log file that rolls over by size. The live file is opened at the first write; when a
// write would make it larger than the limit, the live file is moved to a rotated name
// "stem-YYYY-MM-DDTHH-MM-SS.mmm.ext" and a new one is started. After the first write and
// after each rotation a background task of the writer prunes the rotated files (by count
// and age, using the time in their names) and gzips the remaining uncompressed ones.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/time_text.h"
#include "core/line_writer.h"
#include "platform/file_streams.h"

namespace orvak::core {

inline constexpr uint64_t kMegabyte = 1024 * 1024;

struct RollingFileOptions {
  std::filesystem::path path;       // the live file
  uint64_t max_size = 100 * kMegabyte;  // bytes
  int max_backups = 0;              // rotated files kept; 0 keeps all
  int max_age_days = 0;             // rotated files older than this are deleted; 0 keeps all
  bool compress = false;            // gzip rotated files
  bool local_time_names = false;    // rotated names in local time rather than UTC
  // The time used for rotated names and the age limit; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RollingFile : public LineWriter {
 public:
  explicit RollingFile(RollingFileOptions options);
  // Finishes the clean-up already asked for, then stops the background task.
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Writes `data` whole, rotating first when needed. A write longer than the size limit
  // is refused.
  MaybeError Write(std::string_view data) override;

  // Blocks until the pruning and compression asked for so far are done.
  void WaitForCleanup();

  const std::filesystem::path& path() const { return options_.path; }

 private:
  std::chrono::system_clock::time_point Now() const;
  MaybeError OpenExistingOrNew(uint64_t write_length);
  MaybeError OpenNew();
  MaybeError Rotate();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const RollingFileOptions options_;

  std::mutex mu_;  // the live file
  std::unique_ptr<platform::OutputFile> file_;
  uint64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_wake_;
  std::condition_variable cleanup_done_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_worker_;
};

// The rotated name of `live_name` at time `at`: the time goes between the stem and the
// last extension, e.g. "app.exe-2024-03-05T13-07-09.123.log" for "app.exe.log".
std::string RotatedFileName(std::string_view live_name, const CivilTime& at);

// The time written in `candidate` when it is a rotated name of `live_name`, compressed or
// not; nothing for any other name.
std::optional<CivilTime> ParseRotatedFileName(std::string_view live_name, std::string_view candidate);

}  // namespace orvak::core
