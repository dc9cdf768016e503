/*
 * Captures up to 64 return addresses with RtlCaptureStackBackTrace and names each frame's module
 * and symbol through DbgHelp, under one mutex that guards the process's symbol handler. The
 * handler is initialised once, on the first capture. If that initialisation failed, frames carry
 * only their addresses and modules.
 */
#include "platform/stack_trace.h"

#include "platform/win_text.h"

#include <dbghelp.h>

#include <mutex>

namespace orvak::platform {
namespace {

std::mutex symbols_mu;  // the symbol handler is not thread-safe

}  // namespace

std::vector<StackFrame> CaptureStackTrace(int skip) {
  void* addresses[64];
  // Skipping 1 + skip frames leaves out this function and its `skip` callers, as the POSIX form
  // does.
  USHORT count = ::RtlCaptureStackBackTrace(static_cast<DWORD>(1 + skip), 64, addresses, nullptr);
  std::vector<StackFrame> frames;
  std::lock_guard lock(symbols_mu);
  // Runs once per process, under the lock; deferred loads put off reading a module's symbols until
  // a lookup needs them.
  static const bool symbols = [] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return ::SymInitializeW(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  for (USHORT i = 0; i < count; ++i) {
    StackFrame frame;
    frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(addresses[i]), &module)) {
      wchar_t name[MAX_PATH];
      DWORD n = ::GetModuleFileNameW(module, name, MAX_PATH);
      if (n > 0) frame.module = Narrow(std::wstring_view(name, n));
    }
    if (symbols) {
      // SYMBOL_INFOW ends in a one-character Name, so the buffer adds room for the 256 wide
      // characters that MaxNameLen announces.
      alignas(SYMBOL_INFOW) unsigned char storage[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)] = {};
      auto* info = reinterpret_cast<SYMBOL_INFOW*>(storage);
      info->SizeOfStruct = sizeof(SYMBOL_INFOW);
      info->MaxNameLen = 256;
      DWORD64 displacement = 0;
      if (::SymFromAddrW(::GetCurrentProcess(), frame.address, &displacement, info)) {
        frame.function = Narrow(std::wstring_view(info->Name, info->NameLen));
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace orvak::platform
