/*
 * POSIX form of the test shutdown: SHUT_RDWR ends both directions and leaves the descriptor open.
 */
#include "platform/socket_for_testing.h"

#include <sys/socket.h>

namespace orvak::platform {

void ShutDownSocketForTesting(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace orvak::platform
