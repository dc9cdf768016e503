#include "platform/process.h"

#include <chrono>
#include <latch>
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

DWORD Milliseconds(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return d.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(d.count());
}

bool WaitFor(std::latch& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done.try_wait()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  // The tool and everything it starts share one job, which ends as a whole.
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(LastError("exec: job"));
  auto child = SpawnPiped(spec.program, spec.args, spec.hidden, job.get(), *env ? &**env : nullptr);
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
  std::latch drained(2);
  std::thread err_reader([&] {
    Drain(child->err.get(), result.err);
    drained.count_down();
  });
  std::thread out_reader([&] {
    Drain(child->out.get(), result.out);
    drained.count_down();
  });

  const DWORD waited = ::WaitForSingleObject(child->process.get(), Milliseconds(spec.timeout));
  const bool timed_out = waited == WAIT_TIMEOUT;
  if (waited != WAIT_OBJECT_0) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(child->process.get(), INFINITE);
  }
  // What the tool left behind in its job may still hold the output pipes: it gets a short
  // while, then ends; its ends of the pipes close with it.
  if (!WaitFor(drained, kLeftoverGrace)) ::TerminateJobObject(job.get(), 1);
  out_reader.join();
  err_reader.join();
  feeder.join();

  if (timed_out) return std::unexpected(ToolTimedOut(spec.program, spec.timeout));
  auto code = WaitChild(child->process.get());
  if (!code) return std::unexpected(code.error());
  result.exit_code = *code;
  if (write_error != 0) return Fail("write |1: " + SystemErrorText(write_error));
  return result;
}

Result<DetachedStart> StartDetached(const ProcessSpec& spec) {
  auto exe = ResolveProgram(spec.program);
  if (!exe) return std::unexpected(exe.error());
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());
  DetachedStart started;
  auto child = SpawnChild(*exe, spec.args, SpawnStreams{}, /*hidden=*/true, /*detached=*/true, JobPlace::kBreakAway,
                          nullptr, &started.left_job, *env ? &**env : nullptr);
  if (!child) return Fail("exec: \"" + spec.program + "\": " + child.error().text());
  // Not waited for: the caller ends its own process right after.
  return started;
}

}  // namespace orvak::platform
