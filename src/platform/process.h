#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

struct ProcessSpec {
  // A bare name ("schtasks.exe", "sysmon64") is looked up through the machine's executable
  // search path (program_search.h), never the host's PATH; a path is taken as it is (a
  // Windows path is mapped). A Windows executable image starts as Windows would start it.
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

// Where a program is: a path as given (mapped), a name through the search path.
Result<std::filesystem::path> ResolveProgram(const std::string& program);

// Runs the program to its end, capturing both output streams.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// Starts the program detached from this process (own session, no inherited streams) and
// returns without waiting for it.
MaybeError StartDetached(const ProcessSpec& spec);

}  // namespace orvak::platform
