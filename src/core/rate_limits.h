#pragma once

// The error-tracking service's limits: a 429 answer (with `Retry-After`) or the
// `X-Sentry-Rate-Limits` header on any answer names categories of events that must not be
// sent until a time passes. One record serves every client of the process, so that the
// event client and the logger's hook both stay quiet while the service asks for it.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvak::core {

class RateLimits {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Waits when a 429 names none of its own.
  static constexpr std::chrono::seconds kDefaultRetryAfter{60};

  // `now` is the steady clock unless a test gives its own.
  explicit RateLimits(Clock now = {});

  // Takes the limits an answer carries: `rate_limits` (the header's value, winning when
  // present), else for a 429 `retry_after` (seconds) on every category.
  void Update(long status, std::string_view retry_after, std::string_view rate_limits);

  // Whether an event of `category` ("error" for events) must be dropped now.
  bool IsLimited(std::string_view category) const;

  // True for the first drop under a limit taken since the last announcement, so the
  // caller says once that events are being dropped.
  bool TakeAnnouncement();

 private:
  std::chrono::steady_clock::time_point Now() const;
  void Limit(const std::string& category, std::chrono::steady_clock::time_point until);

  Clock now_;
  mutable std::mutex mu_;
  // Category ("" for all) to the time its limit ends.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> until_;
  bool announce_ = false;
};

}  // namespace orvak::core
