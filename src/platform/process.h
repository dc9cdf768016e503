#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

struct ProcessSpec {
  // A bare name ("schtasks.exe", "powershell") is looked up in the machine's program
  // folder only; a path is taken as it is (a Windows path is mapped).
  std::string program;
  std::vector<std::string> args;
  std::string input;    // written to the child's standard input, which is then closed
  bool hidden = false;  // no console window (Windows); nothing on POSIX
};

struct ProcessResult {
  int exit_code = -1;  // 128 + signal number when the child was killed
  std::string out;
  std::string err;
};

// Finds a program by name in the machine's program folder ("NAME" or "NAME.exe").
Result<std::filesystem::path> ResolveProgram(const std::string& program);

// Runs the program to its end, capturing both output streams.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// Starts the program detached from this process (own session, no inherited streams) and
// returns without waiting for it.
MaybeError StartDetached(const ProcessSpec& spec);

}  // namespace orvak::platform
