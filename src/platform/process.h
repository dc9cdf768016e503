#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/program_search.h"

namespace orvak::platform {

// How long a tool call may take when its caller names no limit of its own: generous, so that
// only a tool that hangs meets it.
inline constexpr std::chrono::milliseconds kToolTimeout = std::chrono::minutes(15);

struct ProcessSpec {
  // A bare name ("schtasks.exe", "sysmon64") is looked up through the machine's executable
  // search path (program_search.h), never the host's PATH; a path is taken as it is (a
  // Windows path is mapped). A Windows executable image starts as Windows would start it.
  std::string program;
  std::vector<std::string> args;
  std::string input;    // written to the child's standard input, which is then closed
  bool hidden = false;  // no console window (Windows); nothing on POSIX
  // RunProcess: past this the tool and every process it started are ended and the call fails.
  std::chrono::milliseconds timeout = kToolTimeout;
  // The child gets SystemEnvironment() (program_search.h): PATH of the system folders only
  // and System32 as its current folder, for children that look programs up by name.
  bool system_environment = false;
};

// The environment that `spec` asks for; nullopt for this process's own.
Result<std::optional<ChildEnvironment>> EnvironmentFor(const ProcessSpec& spec);

struct ProcessResult {
  int exit_code = -1;  // 128 + signal number when the child was killed
  std::string out;
  std::string err;
};

// Where a program is: a path as given (mapped), a name through the search path.
Result<std::filesystem::path> ResolveProgram(const std::string& program);

// Runs the program to its end, capturing both output streams. The program and whatever it
// starts run as one group (a process group on POSIX, a job object on Windows): past
// `spec.timeout` the whole group is ended and the error reads `exec: "NAME": timed out
// after N ms`. Once the program itself has ended, processes it left behind that still hold
// its output get a short while (kLeftoverGrace) to let go, and are then ended too, so
// that they never hold the call.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);
inline constexpr std::chrono::milliseconds kLeftoverGrace = std::chrono::seconds(1);
Error ToolTimedOut(const std::string& program, std::chrono::milliseconds timeout);

// Starts the program detached from this process (own session, no inherited streams) and
// returns without waiting for it. On Windows it also leaves this process's job, whose end
// (a scheduled task's) would otherwise end it too; `left_job` is false where the job forbids
// leaving it.
struct DetachedStart {
  bool left_job = true;
};
Result<DetachedStart> StartDetached(const ProcessSpec& spec);

}  // namespace orvak::platform
