#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; line breaks are skipped, any other character outside the
// alphabet, and padding anywhere but at the end, is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvak
