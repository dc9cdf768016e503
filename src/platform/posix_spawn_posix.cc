/*
 * Starts children through posix_spawn and reaps them. SpawnChild copies the argument and
 * environment strings into writable buffers, lays each of the three standard streams either onto a
 * given descriptor or onto /dev/null, optionally changes the child's folder, resets SIGPIPE to
 * default in the child and optionally gives it a new session or process group. WaitChild blocks
 * until that child ends and turns its status into one number.
 */
#include "platform/posix_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace orvak::platform {

Result<pid_t> SpawnChild(const LaunchPlan& plan, const SpawnStreams& streams, bool detached, bool own_group,
                         const ChildEnvironment* environment) {
  static std::once_flag ignore_pipe_signal;
  // Once per process and thread-safe, before the first child starts.
  std::call_once(ignore_pipe_signal, [] { ::signal(SIGPIPE, SIG_IGN); });

  // posix_spawn takes non-const char pointers, so the strings are copied into buffers that outlive
  // the call.
  std::vector<std::string> storage = plan.argv;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (environment != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions, environment->current_folder.c_str());
    env_storage = environment->variables;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset to default for the
  // child explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  // A new session already makes the child lead a new group; a pgroup of 0 makes the group id the
  // child's pid.
  if (own_group && !detached) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.file.c_str(), &actions, &attr, argv.data(), environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Fail(std::strerror(rc));
  return pid;
}

Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace orvak::platform
