/*
 * Converts service states to WMI's words and back through one shared table, so both directions
 * always agree.
 */
#include "platform/services.h"

#include <array>
#include <utility>

namespace orvak::platform {
namespace {

constexpr std::array<std::pair<ServiceState, std::string_view>, 7> kStateWords = {{
    {ServiceState::kStopped, "Stopped"},
    {ServiceState::kStartPending, "Start Pending"},
    {ServiceState::kStopPending, "Stop Pending"},
    {ServiceState::kRunning, "Running"},
    {ServiceState::kContinuePending, "Continue Pending"},
    {ServiceState::kPausePending, "Pause Pending"},
    {ServiceState::kPaused, "Paused"},
}};

}  // namespace

std::string_view ServiceStateText(ServiceState state) {
  for (const auto& [s, word] : kStateWords) {
    if (s == state) return word;
  }
  // A number outside the table, such as 8 cast to ServiceState, gets this word.
  return "Unknown";
}

Result<ServiceState> ServiceStateFromText(std::string_view text) {
  for (const auto& [s, word] : kStateWords) {
    // The match is exact and case-sensitive: "running" is refused.
    if (word == text) return s;
  }
  return Fail("unknown service state \"" + std::string(text) + "\"");
}

}  // namespace orvak::platform
