#include "platform/program_search.h"

#include <windows.h>

#include <cwchar>

#include "platform/paths.h"
#include "platform/win_text.h"

namespace orvak::platform {

// Only the system folders, found through the system itself: SearchPathW would look in this
// program's folder, the current folder and PATH as well.
Result<std::filesystem::path> SearchProgram(std::string_view program) {
  wchar_t windows[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(LastError("exec: \"" + std::string(program) + "\": the Windows folder"));
  const std::filesystem::path root(std::wstring(windows, n));
  for (const char* folder : kSystemSearchFolders) {
    const auto dir = *folder ? root / Widen(folder) : root;
    for (const std::string& name : CandidateNames(program)) {
      const auto file = dir / Widen(name);
      DWORD attributes = ::GetFileAttributesW(file.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return file;
    }
  }
  return Fail("exec: \"" + std::string(program) + "\": executable file not found in %PATH%");
}

Result<ChildEnvironment> SystemEnvironment() {
  wchar_t windows[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(LastError("exec: the Windows folder"));
  const std::filesystem::path root(std::wstring(windows, n));
  ChildEnvironment env;
  std::wstring path;
  for (const char* folder : kSystemSearchFolders) {
    if (!path.empty()) path += L';';
    path += (*folder ? root / Widen(folder) : root).wstring();
  }
  env.current_folder = root / L"System32";

  // Windows keeps the block sorted by name, and so does the child's: Path takes the place of
  // the inherited one.
  const std::string path_variable = "Path=" + Narrow(path);
  bool placed = false;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return Fail(LastError("exec: environment"));
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // "=C:=..." entries carry the current folder per drive: the child gets a folder of its own.
    if (text.starts_with(L'=')) continue;
    const auto equals = text.find(L'=');
    if (equals != std::wstring_view::npos && ::CompareStringOrdinal(text.data(), static_cast<int>(equals), L"PATH", 4,
                                                                     TRUE) == CSTR_EQUAL) {
      env.variables.push_back(path_variable);
      placed = true;
      continue;
    }
    env.variables.push_back(Narrow(text));
  }
  ::FreeEnvironmentStringsW(block);
  if (!placed) env.variables.push_back(path_variable);
  return env;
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
