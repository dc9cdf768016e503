#pragma once

// Shared by the Win32 sources of this folder only: the one way this program starts a child.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/program_search.h"
#include "platform/win_text.h"

namespace orvak::platform {

struct SpawnStreams {
  HANDLE in = nullptr;  // nullptr: none
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// How a child stands to this process's job objects.
enum class JobPlace {
  kInherited,  // in this process's job, as Windows places it
  kOwnJob,     // in `job` (given), with everything it starts, from its first instruction on
  kBreakAway,  // out of this process's job where the job allows that (else kInherited)
};

// Starts `exe` with a command line built from `args`. The child inherits the given
// stream handles and nothing else (an explicit handle list), so that a pipe end never
// leaks into another child and keeps its reader waiting. `hidden`: no console window;
// `detached`: no console and no handles at all, in a process group of its own.
// With kBreakAway, `*broke_away` (when given) tells whether the child left the job.
// `environment`: the child's variables and current folder (nullptr: this process's).
Result<OwnedHandle> SpawnChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const SpawnStreams& streams, bool hidden, bool detached = false,
                               JobPlace place = JobPlace::kInherited, HANDLE job = nullptr,
                               bool* broke_away = nullptr, const ChildEnvironment* environment = nullptr);

// A pipe whose ends are not inheritable; SpawnChild hands one end to the child.
struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};
Result<Pipe> MakePipe();

// A child started by program name or path (as ResolveProgram finds it) with its three
// standard streams on pipes; these are the parent's ends. The child's ends are closed here,
// so the streams end when the child does.
struct PipedChild {
  OwnedHandle process;
  OwnedHandle in;
  OwnedHandle out;
  OwnedHandle err;
};
// `job`: the job object the child runs in (nullptr: this process's).
Result<PipedChild> SpawnPiped(const std::string& program, const std::vector<std::string>& args, bool hidden,
                              HANDLE job = nullptr, const ChildEnvironment* environment = nullptr);

// Waits for the child and returns its exit code.
Result<int> WaitChild(HANDLE process);

}  // namespace orvak::platform
