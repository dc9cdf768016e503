// Stands in front of a tool of the simulated machine (installed as the tool's name, the
// real tool beside it as NAME.metered) so that the run benchmark can tell the updater's
// own CPU time from that of the programs it starts: runs the tool with the same arguments
// and descriptors, appends its user and system time (microseconds) and peak memory (KiB)
// to $ORVAK_SIM_ROOT/bench-tools.log, its own time besides (the meter's start and fork
// are the tool's cost, not the caller's), and ends the way the tool ended.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  std::string real = std::string(argv[0]) + ".metered";
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    argv[0] = real.data();
    execv(real.c_str(), argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (const char* root = std::getenv("ORVAK_SIM_ROOT")) {
    std::string log = std::string(root) + "/bench-tools.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      rusage self{};
      getrusage(RUSAGE_SELF, &self);
      char line[160];
      int n = std::snprintf(line, sizeof line, "%ld %ld %ld %ld %ld\n",
                            usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec,
                            usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec, usage.ru_maxrss,
                            self.ru_utime.tv_sec * 1000000L + self.ru_utime.tv_usec,
                            self.ru_stime.tv_sec * 1000000L + self.ru_stime.tv_usec);
      (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
