/*
 * Windows reads the milliseconds since boot from GetTickCount64, which reports no failure.
 */
#include "platform/uptime.h"

#include <windows.h>

namespace orvak::platform {

Result<std::chrono::milliseconds> TickCount() {
  return std::chrono::milliseconds(static_cast<int64_t>(::GetTickCount64()));
}

}  // namespace orvak::platform
