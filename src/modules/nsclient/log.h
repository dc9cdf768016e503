#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "modules/module_logger.h"

namespace orvak::modules::nsclient {

// A record in the NSClient module's own log. Levels 0, 2, 3 and 4 write; 0 then ends the
// module run.
inline void Log(uint32_t level, std::string_view message, std::source_location where = std::source_location::current()) {
  NSClientLogger().LogUtc(level, message, where);
}

}  // namespace orvak::modules::nsclient
