/*
 * Winsock form of the test shutdown: SD_BOTH ends both directions and leaves the SOCKET open.
 */
#include "platform/socket_for_testing.h"

#include <winsock2.h>

namespace orvak::platform {

void ShutDownSocketForTesting(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace orvak::platform
