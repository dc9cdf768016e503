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

void EmptyAgentFolders() {
  for (const char* folder : kAgentFolders) {
    std::error_code ec;
    std::filesystem::remove_all(platform::MapPath(folder), ec);
    if (ec) throw std::runtime_error("cannot empty " + std::string(folder) + ": " + ec.message());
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
  EmptyAgentFolders();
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
  std::error_code ec;
  try {
    if (had_hosts_) {
      WriteHostFile(Path(kHostsFile), saved_hosts_);
    } else {
      std::filesystem::remove(Path(kHostsFile), ec);
    }
    EmptyAgentFolders();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the machine was not put back: " << e.what();
  }
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path SimMachine::Path(std::string_view windows_path) const { return platform::MapPath(windows_path); }

void SimMachine::SetTrustedRoots(std::string_view pem) const {
  auto added = platform::AddTrustedRootsForTesting(pem);
  if (!added) throw std::runtime_error(added.error().text());
  added_roots_.insert(added_roots_.end(), added->begin(), added->end());
}

}  // namespace orvak::testing
