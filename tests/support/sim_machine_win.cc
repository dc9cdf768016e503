#include "tests/support/sim_machine.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/trusted_roots_for_testing.h"

namespace orvak::testing {
namespace {

// What the agent writes on a machine; no test may see another's.
constexpr const char* kAgentFolders[] = {"C:/ProgramData/OrvakAgent", "C:/Program Files/OrvakAgent"};

// Removes what it can of `path`, once over. A file that a handle still holds open (the core
// log stays open until the logging's next set-up) is only marked for deletion and still
// listed, which the standard library's remove_all would retry for ever; it goes at its close.
void RemoveTree(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) RemoveTree(it->path());
  }
  std::filesystem::remove(path, ec);
}

// Moves the agent's folders into `trash` first, so that a file still open in them cannot keep
// a folder in the way of the next test; where the move fails they are emptied in place.
void EmptyAgentFolders(const std::filesystem::path& trash) {
  for (const char* folder : kAgentFolders) {
    const std::filesystem::path path = platform::MapPath(folder);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    for (int i = 0;; ++i) {
      const std::filesystem::path aside = trash / ("gone-" + std::to_string(i));
      if (std::filesystem::exists(aside, ec)) continue;
      std::filesystem::rename(path, aside, ec);
      RemoveTree(ec ? path : aside);
      break;
    }
  }
}

}  // namespace

SimMachine::SimMachine() {
  // A death test's child re-runs its test from the start and ends without destructors; its
  // scratch folder stays in the prefix's temporary folder, which goes with the prefix.
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  do {
    std::ostringstream name;
    name << "orvak-sim-" << std::hex << random() << random();
    root_ = base / name.str();
  } while (!std::filesystem::create_directory(root_));
  EmptyAgentFolders(root_);
  const std::filesystem::path hosts = Path(kHostsFile);
  if (std::ifstream in(hosts, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    saved_hosts_ = ss.str();
    had_hosts_ = true;
  }
  WriteHostFile(hosts, "127.0.0.1 localhost\n");
}

SimMachine::~SimMachine() {
  platform::RemoveTrustedRootsForTesting(added_roots_);
  try {
    if (had_hosts_) {
      WriteHostFile(Path(kHostsFile), saved_hosts_);
    } else {
      std::error_code ec;
      std::filesystem::remove(Path(kHostsFile), ec);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the hosts file was not put back: " << e.what();
  }
  EmptyAgentFolders(root_);
  RemoveTree(root_);
}

std::filesystem::path SimMachine::Path(std::string_view windows_path) const { return platform::MapPath(windows_path); }

// The roots replace those this machine trusted before, as on the stand-in.
void SimMachine::SetTrustedRoots(std::string_view pem) const {
  platform::RemoveTrustedRootsForTesting(added_roots_);
  added_roots_.clear();
  auto added = platform::AddTrustedRootsForTesting(pem);
  if (!added) throw std::runtime_error(added.error().text());
  added_roots_ = std::move(*added);
}

}  // namespace orvak::testing
