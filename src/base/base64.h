#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; white space is ignored.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvak
