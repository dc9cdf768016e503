/*
 * Captures up to 64 return addresses with backtrace, then names each one through dladdr. C++
 * symbols are demangled when the ABI demangler accepts them, and the raw symbol name is kept
 * otherwise.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace orvak::platform {

std::vector<StackFrame> CaptureStackTrace(int skip) {
  void* addresses[64];
  int count = ::backtrace(addresses, 64);
  std::vector<StackFrame> frames;
  // Index 0 is this function itself, so frames start after it and its `skip` callers; a skip past
  // the captured count yields an empty list.
  for (int i = 1 + skip; i < count; ++i) {
    StackFrame frame;
    frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        frame.function = (status == 0 && demangled != nullptr) ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace orvak::platform
