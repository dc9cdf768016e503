/*
 * Reads the boot-relative tick count from the simulated machine's uptime.json when that file
 * exists. Otherwise it reads the host's CLOCK_BOOTTIME, which also counts time spent suspended.
 */
#include "platform/uptime.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::platform {

Result<std::chrono::milliseconds> TickCount() {
  auto file = MachineDir() / "uptime.json";
  if (std::filesystem::exists(file)) {
    auto text = ReadFile(file);
    if (!text) return std::unexpected(text.error());
    auto doc = json::Parse(*text);
    if (!doc) return Fail("uptime: " + doc.error().text());
    const json::Value* ms = json::FindMember(*doc, "tick_count_ms");
    if (ms == nullptr) return Fail("uptime: no tick_count_ms in " + file.string());
    uint64_t value = 0;
    // Values above INT64_MAX are refused, so the cast to a signed millisecond count cannot wrap.
    if (auto err = json::DecodeUnsigned(*ms, INT64_MAX, value)) return Fail("uptime: " + err->text());
    return std::chrono::milliseconds(static_cast<int64_t>(value));
  }
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return Fail(std::string("uptime: ") + std::strerror(errno));
  // Seconds become milliseconds and the nanoseconds are truncated: 12 s and 999999999 ns give
  // 12999 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

}  // namespace orvak::platform
