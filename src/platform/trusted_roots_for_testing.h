#pragma once

// Test support, Windows build only: the machine's root store is where TLS and signature
// checks find the roots they trust, so the tests put their own CA there while they run.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

// Adds every PEM certificate of `pem` to the local machine's root store. Returns the
// thumbprints of those that were not there before, which RemoveTrustedRootsForTesting takes
// out again (roots the store already held stay).
Result<std::vector<std::string>> AddTrustedRootsForTesting(std::string_view pem);
void RemoveTrustedRootsForTesting(const std::vector<std::string>& thumbprints);

}  // namespace orvak::platform
