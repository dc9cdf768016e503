#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "modules/module_logger.h"

namespace orvak::modules::vab {

// A record in the patch client module's own log. Levels 0, 2, 3 and 4 write; 0 then ends the
// module run.
inline void Log(uint32_t level, std::string_view message, std::source_location where = std::source_location::current()) {
  VabLogger().LogUtc(level, message, where);
}

}  // namespace orvak::modules::vab
