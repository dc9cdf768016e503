#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>

#include "platform/paths.h"
#include "platform/posix_spawn.h"
#include "platform/program_search.h"
#include "platform/sim_machine.h"

namespace orvak::platform {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether the child has ended, leaving it unreaped: its pid, and with it the id of its process
// group, stays taken until it is waited for.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  auto plan = PlanLaunch(spec.program, spec.args);
  if (!plan) return std::unexpected(plan.error());
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Fail(Errno("pipe"));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return Fail(Errno("pipe"));
  }

  auto pid = SpawnChild(*plan, SpawnStreams{in_pipe[0], out_pipe[1], err_pipe[1]}, /*detached=*/false,
                        /*own_group=*/true, *env ? &**env : nullptr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Fail("exec: \"" + spec.program + "\": " + pid.error().text());
  }

  // Feed the input and drain both outputs together, so that no pipe fills up and stalls;
  // meanwhile watch the clock and whether the child has ended.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + spec.timeout;
  std::optional<Clock::time_point> leftovers_until;  // set once the child has ended
  bool timed_out = false;
  ProcessResult result;
  size_t written = 0;
  int write_error = 0;
  int in_fd = in_pipe[1];
  if (spec.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (true) {
    const auto now = Clock::now();
    if (!leftovers_until && Ended(*pid)) leftovers_until = now + kLeftoverGrace;
    const bool streams_open = out_fd >= 0 || err_fd >= 0 || in_fd >= 0;
    if (leftovers_until && !streams_open) break;
    if (!leftovers_until && now >= deadline) {
      timed_out = true;
      break;
    }
    // What the child left behind still holds its streams: ended, as the child is.
    if (leftovers_until && now >= *leftovers_until) break;

    const auto until = leftovers_until ? *leftovers_until : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (!leftovers_until) wait = std::min<long long>(wait, 50);  // the child's end shows no other way
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, spec.input.data() + written, spec.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // A child that ends without reading all of its input: its exit status tells.
          if (errno != EPIPE) write_error = errno;
          written = spec.input.size();
        }
        if (written >= spec.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // The group's id is the child's pid, which stays taken until the child is reaped below.
  if (timed_out || out_fd >= 0 || err_fd >= 0) ::kill(-*pid, SIGKILL);
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }

  auto code = WaitChild(*pid);
  if (!code) return std::unexpected(code.error());
  if (timed_out) return std::unexpected(ToolTimedOut(spec.program, spec.timeout));
  result.exit_code = *code;
  if (write_error != 0) return Fail(std::string("write |1: ") + std::strerror(write_error));
  return result;
}

Result<DetachedStart> StartDetached(const ProcessSpec& spec) {
  auto plan = PlanLaunch(spec.program, spec.args);
  if (!plan) return std::unexpected(plan.error());
  // Its own session: nothing that ends this one's group or session reaches it.
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());
  auto pid = SpawnChild(*plan, SpawnStreams{}, /*detached=*/true, /*own_group=*/false, *env ? &**env : nullptr);
  if (!pid) return Fail("exec: \"" + spec.program + "\": " + pid.error().text());
  // Not waited for: the caller ends its own process right after.
  return DetachedStart{};
}

}  // namespace orvak::platform
