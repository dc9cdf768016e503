#include "platform/program_search.h"

#include <fstream>

#include "base/text.h"
#include "platform/process.h"

namespace orvak::platform {

std::vector<std::string> CandidateNames(std::string_view program) {
  std::string name(program);
  std::vector<std::string> names = {name};
  const bool has_exe = name.size() > 4 && EqualFoldAscii(std::string_view(name).substr(name.size() - 4), ".exe");
  if (has_exe) {
    names.push_back(name.substr(0, name.size() - 4));
  } else {
    names.push_back(name + ".exe");
  }
  return names;
}

std::filesystem::path FindInFolder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                   bool (*usable)(const std::filesystem::path&)) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const std::string& name : names) {
    // An exact match first, so that two names differing only in case resolve alike on
    // every run.
    for (const auto& entry : entries) {
      if (entry.filename().string() == name && usable(entry)) return entry;
    }
    for (const auto& entry : entries) {
      if (EqualFoldAscii(entry.filename().string(), name) && usable(entry)) return entry;
    }
  }
  return {};
}

bool IsPeImage(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The file a start of `program` runs: the image itself, also where a loader starts it.
Result<std::filesystem::path> ResolveProgram(const std::string& program) {
  auto plan = PlanLaunch(program, {});
  if (!plan) return std::unexpected(plan.error());
  return plan->argv.size() > 1 ? std::filesystem::path(plan->argv[1]) : plan->file;
}

}  // namespace orvak::platform
