#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/sim_machine.h"

extern char** environ;

namespace orvak::platform {
namespace {

// A slash, a backslash or a drive-letter colon makes a path: "tools\x.exe" and "C:x" are paths,
// "sysmon64" is a name.
bool IsPath(std::string_view program) {
  return program.find('/') != std::string_view::npos || program.find('\\') != std::string_view::npos ||
         (program.size() >= 2 && program[1] == ':');
}

bool IsRegularFile(const std::filesystem::path& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A host program in the machine's tool folder.
bool IsHostProgram(const std::filesystem::path& p) { return IsRegularFile(p) && ::access(p.c_str(), X_OK) == 0; }

// In the system folders: a host program, or an image for the PE loader (a downloaded file
// carries no execute bit).
bool IsStartable(const std::filesystem::path& p) { return IsHostProgram(p) || (IsRegularFile(p) && IsPeImage(p)); }

}  // namespace

Result<std::filesystem::path> SearchProgram(std::string_view program) {
  const auto names = CandidateNames(program);
  if (auto found = FindInFolder(MachineDir() / "bin", names, IsHostProgram); !found.empty()) return found;
  for (const char* folder : kSystemSearchFolders) {
    // The empty entry stands for the Windows folder itself.
    const std::string windows_folder = *folder ? std::string("C:\\Windows\\") + folder : "C:\\Windows";
    if (auto found = FindInFolder(MapPath(windows_folder), names, IsStartable); !found.empty()) return found;
  }
  return Fail("exec: \"" + std::string(program) + "\": executable file not found in %PATH%");
}

Result<ChildEnvironment> SystemEnvironment() {
  ChildEnvironment env;
  env.current_folder = MachineDir() / "bin";
  std::string path = env.current_folder.string();
  for (const char* folder : kSystemSearchFolders) {
    // For example: machine/bin, then the mapped System32, System32\wbem, the PowerShell folder and
    // Windows, then /usr/bin and /bin, joined by colons.
    path += ":" + MapPath(*folder ? std::string("C:\\Windows\\") + folder : "C:\\Windows").string();
  }
  // The host's own system folders last: the machine's tools are host scripts and programs
  // that run on them, as Windows' tools run on System32.
  path += ":/usr/bin:/bin";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The inherited PATH is dropped, so only the built one is set.
    if (std::string_view(*entry).starts_with("PATH=")) continue;
    env.variables.emplace_back(*entry);
  }
  env.variables.push_back("PATH=" + path);
  return env;
}

Result<LaunchPlan> PlanLaunch(const std::string& program, const std::vector<std::string>& args) {
  std::filesystem::path file;
  if (IsPath(program)) {
    // A leading '/' is a host path taken as is; any other path goes through MapPath.
    file = program.front() == '/' ? std::filesystem::path(program) : MapPath(program);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return Fail("exec: \"" + program + "\": " + std::strerror(errno));
    // A regular file lacking the execute bit is still accepted when it is a PE image; anything
    // else gets the EACCES text.
    if (!S_ISREG(info.st_mode) || (::access(file.c_str(), X_OK) != 0 && !IsPeImage(file))) {
      return Fail("exec: \"" + program + "\": " + std::strerror(EACCES));
    }
  } else {
    auto found = SearchProgram(program);
    if (!found) return std::unexpected(found.error());
    file = *found;
  }
  LaunchPlan plan;
  // Checked for found and given files alike, so even an executable file starting with "MZ" goes
  // through the loader.
  if (IsPeImage(file)) {
    auto loader = MachineDir() / "bin" / "pe-loader";
    if (!IsHostProgram(loader)) return Fail("exec: \"" + program + "\": this machine cannot start Windows images");
    plan.file = loader;
    // For example, "setup.exe" with args {"/S"} gives argv {loader, image, "/S"}; ResolveProgram
    // reads the image back from argv[1].
    plan.argv = {loader.string(), file.string()};
  } else {
    plan.file = file;
    plan.argv = {file.string()};
  }
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  return plan;
}

}  // namespace orvak::platform
