/*
 * Counts a terminal on standard input as a person at the console.
 */
#include "platform/console.h"

#include <unistd.h>

namespace orvak::platform {

bool ConsoleHasPerson() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace orvak::platform
