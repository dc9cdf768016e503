#pragma once

namespace orvak::core {

// Flushes the standard streams and ends the process without running static destructors:
// an abandoned worker (a module or shell command past its time-out) may still be running.
[[noreturn]] void EndProcess(int status);

}  // namespace orvak::core
