#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvak::platform {

struct StackFrame {
  uintptr_t address = 0;
  std::string function;  // empty when the symbol is unknown
  std::string module;    // the executable or library holding the address
};

// The calling thread's stack, innermost frame first, leaving out this function and the
// `skip` frames above it.
std::vector<StackFrame> CaptureStackTrace(int skip = 0);

}  // namespace orvak::platform
