#pragma once

// Where a program started by name is found: the Windows system folders only (System32, the
// Windows PowerShell folder in it, the Windows folder), never the current folder, this
// program's folder or PATH, which users may be able to write. On the POSIX stand-in the
// machine's own tools ($ORVAK_SIM_ROOT/machine/bin) stand in for the system folders and are
// looked at first. A name matches "NAME" or "NAME.exe", without regard to case, so
// `sysmon64` finds a downloaded "C:\Windows\Sysmon64.exe".
//
// Starting a Windows executable image (a PE file such as a downloaded installer): Windows
// starts it itself; the POSIX stand-in hands it to the machine's PE loader,
// `$ORVAK_SIM_ROOT/machine/bin/pe-loader IMAGE ARGS...` (a fake in tests, Wine in a full
// set-up), so that a file that is not a host program can still be run.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

// The system folders searched, in order, below the Windows folder ("" is the Windows folder).
// wmic lives in System32\wbem and powershell in a folder of its own, which Windows itself
// reaches only through PATH.
inline constexpr const char* kSystemSearchFolders[] = {"System32", "System32\\wbem", "System32\\WindowsPowerShell\\v1.0",
                                                       ""};

// The file names that `program` may have on disk, in the order they are tried: as given, then
// with ".exe" added when it lacks it, then without ".exe" when it has it.
std::vector<std::string> CandidateNames(std::string_view program);

// The entry of `folder` whose name equals one of `names` without regard to case (the first
// name that has a match wins) and that `usable` accepts; empty when none.
std::filesystem::path FindInFolder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                   bool (*usable)(const std::filesystem::path&));

// Whether the file begins like a Windows executable image ("MZ").
bool IsPeImage(const std::filesystem::path& file);

// The program found through the search path; the error of a program that is not there reads
// `exec: "NAME": executable file not found in %PATH%`.
Result<std::filesystem::path> SearchProgram(std::string_view program);

// What a child started with ProcessSpec::system_environment gets: this process's environment,
// except that PATH holds only the system folders above (below the Windows folder the system
// names) and the current folder is System32. A name that the child looks up itself (PowerShell
// running a text's `wmic` or `sc.exe`, a batch file's tools) then never comes from an inherited
// current folder or from a PATH entry that a user can write. On the POSIX stand-in the
// machine's bin folder comes first on PATH and is the current folder, and the host's system
// folders (/usr/bin, /bin), on which the machine's tools run, come last.
struct ChildEnvironment {
  std::vector<std::string> variables;  // "NAME=value"
  std::filesystem::path current_folder;
};
Result<ChildEnvironment> SystemEnvironment();

// What the POSIX stand-in actually starts for a program and its arguments: the program
// itself, or the machine's PE loader with the image and the arguments. argv[0] is the
// started file.
struct LaunchPlan {
  std::filesystem::path file;
  std::vector<std::string> argv;
};
Result<LaunchPlan> PlanLaunch(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvak::platform
