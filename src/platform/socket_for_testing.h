#pragma once

// Test support: the loopback test servers' "no reply at all".

#include <cstdint>

namespace orvak::platform {

// Ends both directions of a connected socket at once, so the peer sees the connection drop
// before any reply; the socket's owner still closes it.
void ShutDownSocketForTesting(std::intptr_t socket);

}  // namespace orvak::platform
