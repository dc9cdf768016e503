#pragma once

// Shared by the POSIX sources of this folder only: the one way this program starts a child.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/program_search.h"

namespace orvak::platform {

struct SpawnStreams {
  int in = -1;  // -1: the null device
  int out = -1;
  int err = -1;
};

// Starts the planned file with its argument vector (argv[0] included) and the given standard
// streams; `detached` puts it in a session of its own, `own_group` in a process group of its
// own (whose id is the child's pid), so that everything it starts can be ended with it. The child gets default signal handling, while this process ignores SIGPIPE
// from the first start on: a child that stops reading its input makes writes fail with
// EPIPE, which the writer reports, instead of ending this process. `environment`: the child's
// variables and current folder (nullptr: this process's).
Result<pid_t> SpawnChild(const LaunchPlan& plan, const SpawnStreams& streams, bool detached = false,
                         bool own_group = false, const ChildEnvironment* environment = nullptr);

// Waits for the child; its exit code, or 128 + the signal number that killed it.
Result<int> WaitChild(pid_t pid);

}  // namespace orvak::platform
