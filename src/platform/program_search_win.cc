#include "platform/program_search.h"

#include <windows.h>

#include "platform/paths.h"
#include "platform/win_text.h"

namespace orvak::platform {

// Windows walks its own search path; the machine has no tool folder of ours before it.
Result<std::filesystem::path> SearchProgram(std::string_view program) {
  for (const std::string& name : CandidateNames(program)) {
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(nullptr, Widen(name).c_str(), nullptr, MAX_PATH, found, nullptr);
    if (n > 0 && n < MAX_PATH) return std::filesystem::path(std::wstring(found, n));
  }
  return Fail("exec: \"" + std::string(program) + "\": executable file not found in %PATH%");
}

// An image starts as itself: CreateProcessW loads PE files.
Result<LaunchPlan> PlanLaunch(const std::string& program, const std::vector<std::string>& args) {
  std::filesystem::path file;
  if (program.find('\\') != std::string::npos || program.find('/') != std::string::npos) {
    file = MapPath(program);
    DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail("exec: \"" + program + "\": " + SystemErrorText(GetLastError()));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return Fail("exec: \"" + program + "\": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
    }
  } else {
    auto found = SearchProgram(program);
    if (!found) return std::unexpected(found.error());
    file = *found;
  }
  LaunchPlan plan{file, {Narrow(file.wstring())}};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  return plan;
}

}  // namespace orvak::platform
