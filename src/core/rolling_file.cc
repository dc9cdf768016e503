/*
 * Writes a log file that is renamed aside with a time stamp when the next write would pass
 * max_size, and cleans up the renamed copies on a background thread. Write, under mu_, opens the
 * live file on first use, rotates when needed and tracks size_. Rotation closes the file, renames
 * it and creates a new one like it. RequestCleanup starts the worker once and sets a pending flag.
 * CleanupOnce then drops the oldest copies beyond max_backups and those past max_age_days, and
 * gzips the rest.
 */
#include "core/rolling_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/local_time.h"

namespace orvak::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kCompressSuffix = ".gz";

// Splits a file name at its last dot: ("app.exe", ".log").
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name with no dot, such as "app", has an empty extension, so its rotated names end with the
  // stamp.
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool ReadDigits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// Orders rotation times written in one zone; the zone itself does not matter here.
system_clock::time_point NaiveTime(const CivilTime& c) {
  using namespace std::chrono;
  // The civil fields are read as if they were UTC; for local-time names the result only serves
  // ordering and cut-offs taken in the same zone.
  sys_days date =
      year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  return system_clock::time_point(date) + hours(c.hour) + minutes(c.minute) + seconds(c.second) +
         milliseconds(c.millisecond);
}

struct RotatedFile {
  std::string name;
  system_clock::time_point stamp;
};

MaybeError CompressFile(const fs::path& src, const fs::path& dst) {
  auto in = platform::InputFile::Open(src);
  if (!in) return Error("failed to open log file: " + in.error().text());
  // The archive is created with the source as the model, as OpenNew does with a rotated file.
  auto out = platform::OutputFile::Create(dst, src);
  if (!out) return Error("failed to open compressed log file: " + out.error().text());

  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    (*out).reset();
    std::error_code ec;
    fs::remove(dst, ec);
    return Error("failed to start compression");
  }
  std::vector<char> inbuf(64 * 1024);
  std::vector<char> outbuf(64 * 1024);
  MaybeError err;
  bool done = false;
  while (!err && !done) {
    auto n = (*in)->Read(inbuf.data(), inbuf.size());
    if (!n) {
      err = n.error();
      break;
    }
    // A zero-byte read means the input has ended, so that call asks deflate to finish the stream.
    int flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.avail_out = static_cast<uInt>(outbuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        err = Error("compression failed");
        break;
      }
      size_t have = outbuf.size() - z.avail_out;
      if (auto werr = (*out)->Write(std::string_view(outbuf.data(), have))) {
        err = werr;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // Closing can fail too, and that failure also discards the archive.
  if (!err) err = (*out)->Close();
  (*out).reset();
  if (err) {
    // Never leave a truncated archive beside the original.
    std::error_code ec;
    fs::remove(dst, ec);
    return Error("failed to compress log file: " + err->text());
  }
  std::error_code ec;
  // The original is removed only once the archive is complete; a source that is already gone is
  // not an error.
  if (!fs::remove(src, ec) && ec) return Error("failed to remove log file: " + ec.message());
  return std::nullopt;
}

}  // namespace

std::string RotatedFileName(std::string_view live_name, const CivilTime& at) {
  auto [stem, ext] = SplitExtension(live_name);
  char stamp[40];
  // Example: "app.exe.log" becomes "app.exe-YYYY-MM-DDTHH-MM-SS.mmm.log", with the stamp inserted
  // before the last extension.
  std::snprintf(stamp, sizeof stamp, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d", at.year, at.month, at.day, at.hour,
                at.minute, at.second, at.millisecond);
  return std::string(stem) + stamp + std::string(ext);
}

std::optional<CivilTime> ParseRotatedFileName(std::string_view live_name, std::string_view candidate) {
  auto [stem, ext] = SplitExtension(live_name);
  std::string prefix = std::string(stem) + "-";
  if (!candidate.starts_with(prefix)) return std::nullopt;
  std::string_view rest = candidate.substr(prefix.size());
  std::string compressed_ext = std::string(ext) + std::string(kCompressSuffix);
  // Only names that share the live file's stem and extension are taken, either bare or with ".gz"
  // after them.
  if (rest.ends_with(compressed_ext)) {
    rest.remove_suffix(compressed_ext.size());
  } else if (rest.ends_with(ext)) {
    rest.remove_suffix(ext.size());
  } else {
    return std::nullopt;
  }
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  // Each 'd' in the shape stands for a digit that ReadDigits checks below; every other character
  // must match exactly.
  if (rest.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != 'd' && rest[i] != kShape[i]) return std::nullopt;
  }
  CivilTime c;
  if (!ReadDigits(rest, 0, 4, c.year) || !ReadDigits(rest, 5, 2, c.month) || !ReadDigits(rest, 8, 2, c.day) ||
      !ReadDigits(rest, 11, 2, c.hour) || !ReadDigits(rest, 14, 2, c.minute) || !ReadDigits(rest, 17, 2, c.second) ||
      !ReadDigits(rest, 20, 3, c.millisecond)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  // Month and day validity comes from year_month_day::ok, so a day 30 in month 02 is rejected.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  c.weekday = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
  return c;
}

RollingFile::RollingFile(RollingFileOptions options) : options_(std::move(options)) {}

RollingFile::~RollingFile() {
  {
    std::lock_guard lock(cleanup_mu_);
    // The flag is set under the lock, so the worker cannot miss it between its check and its wait.
    stopping_ = true;
  }
  cleanup_wake_.notify_all();
  if (cleanup_worker_.joinable()) cleanup_worker_.join();
}

system_clock::time_point RollingFile::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

MaybeError RollingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  uint64_t length = data.size();
  // An entry larger than max_size could not fit even in a fresh file, so it is refused.
  if (length > options_.max_size) {
    return Error("write length " + std::to_string(length) + " exceeds maximum file size " +
                 std::to_string(options_.max_size));
  }
  if (file_ == nullptr) {
    // The live file is opened on the first write, so constructing a RollingFile touches no files.
    if (auto err = OpenExistingOrNew(length)) return err;
  }
  if (size_ + length > options_.max_size) {
    if (auto err = Rotate()) return err;
  }
  size_t written = 0;
  auto err = file_->Write(data, &written);
  // size_ grows by what was actually written, even when the write fails part-way.
  size_ += written;
  return err;
}

MaybeError RollingFile::OpenExistingOrNew(uint64_t write_length) {
  // Opening also schedules a clean-up, so old rotated files are pruned at start-up as well as at
  // rotation.
  RequestCleanup();
  std::error_code ec;
  auto status = fs::status(options_.path, ec);
  // The not-found check comes before the error check, so a missing file leads to a new one.
  if (status.type() == fs::file_type::not_found) return OpenNew();
  if (ec) return Error("error getting log file info: " + ec.message());
  uint64_t existing = fs::file_size(options_.path, ec);
  if (ec) return Error("error getting log file info: " + ec.message());
  // Reaching the limit is enough here: the existing file is rotated before the first write.
  if (existing + write_length >= options_.max_size) return Rotate();
  auto file = platform::OutputFile::OpenAppend(options_.path);
  if (!file) return OpenNew();  // an unusable old file is moved aside
  file_ = std::move(*file);
  size_ = existing;
  return std::nullopt;
}

MaybeError RollingFile::OpenNew() {
  std::error_code ec;
  fs::path dir = options_.path.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error("can't make directories for new logfile: " + ec.message());
  }
  fs::path like;
  if (platform::PathExists(options_.path)) {
    // The new live file takes the place, and the access rights, of the old one.
    auto now = Now();
    // Names use UTC unless local_time_names is set; CleanupOnce builds its cut-off in the same
    // zone.
    CivilTime at = options_.local_time_names ? platform::LocalCivil(now) : UtcCivil(now);
    fs::path rotated = options_.path.parent_path() / RotatedFileName(options_.path.filename().string(), at);
    fs::rename(options_.path, rotated, ec);
    if (ec) return Error("can't rename log file: " + ec.message());
    like = rotated;
  }
  auto file = platform::OutputFile::Create(options_.path, like);
  if (!file) return Error("can't open new logfile: " + file.error().text());
  file_ = std::move(*file);
  size_ = 0;
  return std::nullopt;
}

MaybeError RollingFile::Rotate() {
  if (file_ != nullptr) {
    auto err = file_->Close();
    // The handle is dropped even when Close fails, so the next write opens a file afresh.
    file_.reset();
    if (err) return err;
  }
  if (auto err = OpenNew()) return err;
  RequestCleanup();
  return std::nullopt;
}

void RollingFile::RequestCleanup() {
  // With no backup limit, no age limit and no compression there is nothing to clean, and no thread
  // is started.
  if (options_.max_backups == 0 && options_.max_age_days == 0 && !options_.compress) return;
  std::lock_guard lock(cleanup_mu_);
  cleanup_pending_ = true;
  // The worker starts on the first request only and runs until the destructor stops it.
  if (!cleanup_worker_.joinable()) cleanup_worker_ = std::thread([this] { CleanupLoop(); });
  cleanup_wake_.notify_all();
}

void RollingFile::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  // Returns once no request is queued and none is running; a request made during the wait is
  // waited for as well.
  cleanup_done_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

void RollingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    cleanup_wake_.wait(lock, [this] { return cleanup_pending_ || stopping_; });
    // Pending work is finished before stopping, so a request made just before destruction still
    // runs.
    if (cleanup_pending_) {
      cleanup_pending_ = false;
      cleanup_running_ = true;
      // The lock is released while cleaning, so RequestCleanup, and Write through it, do not wait
      // on file work.
      lock.unlock();
      CleanupOnce();
      lock.lock();
      cleanup_running_ = false;
      cleanup_done_.notify_all();
      continue;
    }
    return;  // stopping, nothing pending
  }
}

void RollingFile::CleanupOnce() {
  // Failures here are not reported: the next clean-up tries again.
  const std::string live_name = options_.path.filename().string();
  fs::path dir = options_.path.parent_path();
  std::vector<RotatedFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (auto at = ParseRotatedFileName(live_name, name)) files.push_back({name, NaiveTime(*at)});
  }
  // A listing that failed part-way removes and compresses nothing.
  if (ec) return;
  std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
    // Newest first; equal stamps, as for a file and its ".gz" copy, are ordered by name.
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name < b.name;
  });

  std::vector<std::string> remove;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < files.size()) {
    // A rotated file and its compressed copy count as one.
    std::vector<std::string> kept_bases;
    std::vector<RotatedFile> remaining;
    for (auto& f : files) {
      std::string base = f.name;
      if (base.ends_with(kCompressSuffix)) base.resize(base.size() - kCompressSuffix.size());
      if (std::find(kept_bases.begin(), kept_bases.end(), base) == kept_bases.end()) kept_bases.push_back(base);
      // Example: max_backups 2 over s1.log, s1.log.gz, s2.log, s3.log (newest first): s1 and s2
      // make the two kept bases, so only s3.log is removed.
      if (kept_bases.size() > static_cast<size_t>(options_.max_backups)) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    auto now = Now();
    // Example: max_age_days 5 puts the cut-off 120 hours before now.
    auto cutoff_at = now - std::chrono::hours(24) * options_.max_age_days;
    // The cut-off is broken down in the names' zone and read the same naive way, so it compares
    // like the stamps do.
    auto cutoff = NaiveTime(options_.local_time_names ? platform::LocalCivil(cutoff_at) : UtcCivil(cutoff_at));
    std::vector<RotatedFile> remaining;
    for (auto& f : files) {
      if (f.stamp < cutoff) {
        remove.push_back(f.name);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  for (const auto& name : remove) {
    std::error_code rm_ec;
    fs::remove(dir / name, rm_ec);
  }
  if (options_.compress) {
    for (const auto& f : files) {
      // Only files left after pruning are compressed, and any already ending in ".gz" are skipped.
      if (f.name.ends_with(kCompressSuffix)) continue;
      fs::path src = dir / f.name;
      fs::path dst = src;
      dst += kCompressSuffix;
      // The result is ignored; a file that failed stays uncompressed and is tried again on a later
      // pass.
      CompressFile(src, dst);
    }
  }
}

}  // namespace orvak::core
