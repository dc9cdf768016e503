#include "platform/files.h"

#include <chrono>
#include <system_error>

#include "base/digest.h"
#include "base/uuid.h"

namespace orvak::platform {
namespace {

// Older than this, a temporary file of ours is left over from a write that was cut short;
// younger, it may belong to a write in progress.
constexpr auto kStaleAfter = std::chrono::minutes(1);

bool IsTemporaryOf(const std::string& name, const std::string& base) {
  // "<base>.tmp-" followed by twelve hex digits.
  const std::string prefix = base + ".tmp-";
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path TemporarySibling(const std::filesystem::path& path, std::string_view hex12) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-";
  tmp += std::string(hex12);
  return tmp;
}

void RemoveStaleTemporaries(const std::filesystem::path& path) {
  const std::string base = path.filename().string();
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsTemporaryOf(it->path().filename().string(), base)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    // A time in the future (a clock set back) counts as old as well.
    if (time_ec || (now - written < kStaleAfter && written - now < kStaleAfter)) continue;
    std::error_code remove_ec;
    std::filesystem::remove(it->path(), remove_ec);
  }
}

Result<std::filesystem::path> NewTemporarySibling(const std::filesystem::path& path) {
  unsigned char r[6];
  if (auto err = RandomBytes(r, sizeof r)) return std::unexpected(*err);
  RemoveStaleTemporaries(path);
  return TemporarySibling(path, HexLower(r, sizeof r));
}

}  // namespace orvak::platform
