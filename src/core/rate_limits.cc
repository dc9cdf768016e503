/*
 * Keeps, for each event category, the steady-clock time until which events must be dropped. Update
 * turns the limits header, or a 429's Retry-After, into waits. Limit extends a category's end time
 * and never shortens it. IsLimited checks the all-categories key and the given one. announce_
 * marks a new limit until TakeAnnouncement clears it.
 */
#include "core/rate_limits.h"

#include <charconv>
#include <cmath>

#include <optional>
#include <utility>
#include <vector>

namespace orvak::core {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Seconds as the service writes them ("60", "2.5"); nullopt when not a number.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  text = Trim(text);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Rejects empty text, trailing characters such as "60s", non-finite values and negatives.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0) {
    return std::nullopt;
  }
  // A day at most: a mangled header must not silence the process for ever.
  seconds = std::min(seconds, 86400.0);
  // Rounded up to whole milliseconds: "2.0004" gives 2001 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    // A missing separator still yields one part, and "a," gives "a" and "".
    parts.push_back(Trim(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

RateLimits::RateLimits(Clock now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point RateLimits::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void RateLimits::Limit(const std::string& category, std::chrono::steady_clock::time_point until) {
  auto& current = until_[category];
  // A new key starts at the clock's epoch, so its first limit always takes effect.
  if (until > current) current = until;
  announce_ = true;
}

void RateLimits::Update(long status, std::string_view retry_after, std::string_view rate_limits) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  if (!Trim(rate_limits).empty()) {
    // "SECONDS:CATEGORIES:SCOPE[:REASON[:NAMESPACES]]" entries separated by commas; an
    // empty category list means every category.
    for (std::string_view entry : Split(rate_limits, ',')) {
      std::vector<std::string_view> fields = Split(entry, ':');
      auto wait = ParseSeconds(fields[0]);
      // An entry whose wait cannot be read is skipped; the parse goes on with the next one.
      if (!wait) continue;
      if (fields.size() < 2 || fields[1].empty()) {
        // Example: "60::key" has an empty category field, so every category waits 60 s.
        Limit("", now + *wait);
        continue;
      }
      for (std::string_view category : Split(fields[1], ';')) {
        if (!category.empty()) Limit(std::string(category), now + *wait);
      }
    }
    // A header made only of unreadable entries still returns here, so a 429 status then sets no
    // limit.
    return;
  }
  if (status == 429) {
    auto wait = ParseSeconds(retry_after);
    Limit("", now + (wait ? *wait : std::chrono::milliseconds(kDefaultRetryAfter)));
  }
}

bool RateLimits::IsLimited(std::string_view category) const {
  const auto now = Now();
  std::lock_guard lock(mu_);
  // The empty key holds limits on every category, so it is checked before the given one.
  for (std::string_view key : {std::string_view(), category}) {
    auto it = until_.find(key);
    if (it != until_.end() && now < it->second) return true;
  }
  return false;
}

bool RateLimits::TakeAnnouncement() {
  std::lock_guard lock(mu_);
  return std::exchange(announce_, false);
}

}  // namespace orvak::core
