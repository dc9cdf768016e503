#include "platform/pipe_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix_fd.h"
#include "platform/posix_spawn.h"
#include "platform/program_search.h"

namespace orvak::platform {

struct PipeProcess::Handles {
  pid_t pid = -1;  // also the id of its process group
  std::mutex reaping;  // Kill against the reaping in Wait
  bool reaped = false;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipeProcess::PipeProcess(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

Result<std::unique_ptr<PipeProcess>> PipeProcess::Start(const ProcessSpec& spec) {
  auto plan = PlanLaunch(spec.program, spec.args);
  if (!plan) return std::unexpected(plan.error());
  auto env = EnvironmentFor(spec);
  if (!env) return std::unexpected(env.error());

  int fds[6] = {-1, -1, -1, -1, -1, -1};  // in r/w, out r/w, err r/w
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
      int e = errno;
      for (int& fd : fds) CloseFd(fd);
      return Fail(Errno("pipe", e));
    }
  }

  auto pid = SpawnChild(*plan, SpawnStreams{fds[0], fds[3], fds[5]}, /*detached=*/false, /*own_group=*/true,
                        *env ? &**env : nullptr);
  CloseFd(fds[0]);
  CloseFd(fds[3]);
  CloseFd(fds[5]);
  if (!pid) {
    CloseFd(fds[1]);
    CloseFd(fds[2]);
    CloseFd(fds[4]);
    return Fail("exec: \"" + spec.program + "\": " + pid.error().text());
  }

  auto handles = std::make_unique<Handles>();
  handles->pid = *pid;
  handles->in_fd = fds[1];
  handles->out_fd = fds[2];
  handles->err_fd = fds[4];
  return std::unique_ptr<PipeProcess>(new PipeProcess(std::move(handles)));
}

PipeProcess::~PipeProcess() {
  CloseInput();
  CloseFd(handles_->out_fd);
  CloseFd(handles_->err_fd);
  if (!handles_->reaped) {
    int status = 0;
    ::waitpid(handles_->pid, &status, WNOHANG);
  }
}

MaybeError PipeProcess::Write(std::string_view data) {
  if (handles_->in_fd < 0) return Error("write |1: file already closed");
  // SIGPIPE is ignored since the start, so a reader that is gone gives EPIPE here.
  if (int err = WriteAllFd(handles_->in_fd, data)) return Error(Errno("write |1", err));
  return std::nullopt;
}

void PipeProcess::CloseInput() { CloseFd(handles_->in_fd); }

Result<std::string> PipeProcess::Read(OutputStream stream) {
  int fd = stream == OutputStream::kStdout ? handles_->out_fd : handles_->err_fd;
  if (fd < 0) return Fail("read |0: file already closed");
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return Fail(Errno("read |0", errno));
  }
}

Result<int> PipeProcess::Wait() {
  CloseInput();
  if (handles_->reaped) return Fail("wait: process already waited for");
  // Waits for the end without reaping: until it is reaped, the pid and with it the group's id
  // stay taken, so that a Kill meanwhile can never reach processes that are not ours.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(Errno("wait", errno));
  }
  std::lock_guard lock(handles_->reaping);
  auto code = WaitChild(handles_->pid);
  if (!code) return std::unexpected(code.error());
  handles_->reaped = true;
  return *code;
}

void PipeProcess::Kill() {
  std::lock_guard lock(handles_->reaping);
  if (!handles_->reaped && handles_->pid > 0) ::kill(-handles_->pid, SIGKILL);
}

}  // namespace orvak::platform
