#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak {

// Inflates one complete zlib stream (header, deflate data, Adler-32 trailer) into text. A bad
// header, corrupt or truncated data and a wrong checksum are errors carrying zlib's own text.
Result<std::string> DecompressZlibToString(std::string_view data);

}  // namespace orvak
