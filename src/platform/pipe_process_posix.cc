#include "platform/pipe_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/program_search.h"

extern char** environ;

namespace orvak::platform {

struct PipeProcess::Handles {
  pid_t pid = -1;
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

// Writes to a pipe whose reader may be gone: the broken pipe must come back as an error,
// not as a signal that ends this process. SIGPIPE is blocked for the write and a signal
// raised by it is consumed before the old mask returns.
ssize_t WriteNoSignal(int fd, const char* data, size_t size, int& err) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  err = n < 0 ? errno : 0;

  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return n;
}

}  // namespace

PipeProcess::PipeProcess(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

Result<std::unique_ptr<PipeProcess>> PipeProcess::Start(const ProcessSpec& spec) {
  auto plan = PlanLaunch(spec.program, spec.args);
  if (!plan) return std::unexpected(plan.error());

  int fds[6] = {-1, -1, -1, -1, -1, -1};  // in r/w, out r/w, err r/w
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
      int e = errno;
      for (int& fd : fds) CloseFd(fd);
      return Fail(Errno("pipe", e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[3], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[5], 2);

  std::vector<std::string> storage = plan->argv;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan->file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CloseFd(fds[0]);
  CloseFd(fds[3]);
  CloseFd(fds[5]);
  if (rc != 0) {
    CloseFd(fds[1]);
    CloseFd(fds[2]);
    CloseFd(fds[4]);
    return Fail("exec: \"" + spec.program + "\": " + std::strerror(rc));
  }

  auto handles = std::make_unique<Handles>();
  handles->pid = pid;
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
  size_t off = 0;
  while (off < data.size()) {
    int err = 0;
    ssize_t n = WriteNoSignal(handles_->in_fd, data.data() + off, data.size() - off, err);
    if (n < 0) return Error(Errno("write |1", err));
    off += static_cast<size_t>(n);
  }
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
  int status = 0;
  while (::waitpid(handles_->pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errno("wait", errno));
  }
  handles_->reaped = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace orvak::platform
