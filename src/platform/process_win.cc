#include "platform/process.h"

#include <thread>

#include "platform/paths.h"
#include "platform/win_spawn.h"

namespace orvak::platform {
namespace {

// Reads one stream to its end.
void Drain(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  auto child = SpawnPiped(spec.program, spec.args, spec.hidden);
  if (!child) return std::unexpected(child.error());

  // Input and both outputs move at the same time, so that no pipe fills up and stalls.
  ProcessResult result;
  DWORD write_error = 0;
  std::thread feeder([&] {
    std::string_view data = spec.input;
    while (!data.empty()) {
      DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
      DWORD n = 0;
      if (!::WriteFile(child->in.get(), data.data(), chunk, &n, nullptr)) {
        DWORD e = ::GetLastError();
        // A child that ends without reading all of its input: its exit status tells.
        if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) write_error = e;
        break;
      }
      data.remove_prefix(n);
    }
    child->in.Reset();
  });
  std::thread err_reader([&] { Drain(child->err.get(), result.err); });
  Drain(child->out.get(), result.out);
  err_reader.join();
  feeder.join();

  auto code = WaitChild(child->process.get());
  if (!code) return std::unexpected(code.error());
  result.exit_code = *code;
  if (write_error != 0) return Fail("write |1: " + SystemErrorText(write_error));
  return result;
}

MaybeError StartDetached(const ProcessSpec& spec) {
  auto exe = ResolveProgram(spec.program);
  if (!exe) return exe.error();
  auto child = SpawnChild(*exe, spec.args, SpawnStreams{}, /*hidden=*/true, /*detached=*/true);
  if (!child) return Error("exec: \"" + spec.program + "\": " + child.error().text());
  // Not waited for: the caller ends its own process right after.
  return std::nullopt;
}

}  // namespace orvak::platform
