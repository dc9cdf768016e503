#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "modules/module_logger.h"

namespace orvak::modules::tarnivex_agent {

// A record in the log-shipping module's own log. Levels 0, 2, 3 and 4 write; 0 then ends the
// module run, after telling the operator where the log is and waiting for Enter when `pause`
// is set. `machine_id` is the Pelagora identifier, empty when it could not be read.
inline void Log(uint32_t level, std::string_view message, std::string_view machine_id, bool pause,
                std::source_location where = std::source_location::current()) {
  TarnivexAgentLogger().LogLocal(level, message, machine_id, where, /*panic_aborts=*/true, pause);
}

}  // namespace orvak::modules::tarnivex_agent
