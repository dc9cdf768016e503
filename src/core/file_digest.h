#pragma once

// Digests of whole files, streamed: memory use does not depend on the file's size.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvak::core {

// The MD5 of the file's content as 32 lower-case hexadecimal digits. Errors: the open or
// read error, unchanged.
Result<std::string> HashFileMD5(const std::filesystem::path& path);

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits.
Result<std::string> HashFileSHA256(const std::filesystem::path& path);

}  // namespace orvak::core
