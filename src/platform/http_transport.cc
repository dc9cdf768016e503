/*
 * Keeps the process-wide stall limit behind a mutex so that any thread reads or swaps it whole.
 */
#include "platform/http_transport.h"

#include <mutex>

#include "base/text.h"

namespace orvak::platform {
namespace {

std::mutex stall_mutex;
StallLimit stall_limit;

}  // namespace

StallLimit SetStallLimitForTesting(StallLimit limit) {
  std::lock_guard lock(stall_mutex);
  return std::exchange(stall_limit, limit);
}

StallLimit CurrentStallLimit() {
  std::lock_guard lock(stall_mutex);
  return stall_limit;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Returns the first match, so later values of a repeated header are not seen.
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

}  // namespace orvak::platform
