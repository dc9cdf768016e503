#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "modules/module_logger.h"

namespace orvak::modules::system_monitor {

// A record in the system monitor module's own log. Only levels 2, 3 and 4 write; a panic
// level writes nothing and does not end the run.
inline void Log(uint32_t level, std::string_view message, std::string_view machine_id,
                std::source_location where = std::source_location::current()) {
  SystemMonitorLogger().LogLocal(level, message, machine_id, where, /*panic_aborts=*/false);
}

}  // namespace orvak::modules::system_monitor
