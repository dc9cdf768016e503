#pragma once

#include <string>

#include "base/error.h"

namespace orvak {

// A random version-4 UUID in its 36-character lower-case form, from the system's
// cryptographic random source.
Result<std::string> NewUuidV4();

// Fills `out` from the system's cryptographic random source.
MaybeError RandomBytes(unsigned char* out, size_t size);

}  // namespace orvak
