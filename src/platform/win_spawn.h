#pragma once

// Shared by the Win32 sources of this folder only: the one way this program starts a child.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win_text.h"

namespace orvak::platform {

struct SpawnStreams {
  HANDLE in = nullptr;  // nullptr: none
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// Starts `exe` with a command line built from `args`. The child inherits the given
// stream handles and nothing else (an explicit handle list), so that a pipe end never
// leaks into another child and keeps its reader waiting. `hidden`: no console window;
// `detached`: no console and no handles at all, in a process group of its own.
Result<OwnedHandle> SpawnChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const SpawnStreams& streams, bool hidden, bool detached = false);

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
Result<PipedChild> SpawnPiped(const std::string& program, const std::vector<std::string>& args, bool hidden);

// Waits for the child and returns its exit code.
Result<int> WaitChild(HANDLE process);

}  // namespace orvak::platform
