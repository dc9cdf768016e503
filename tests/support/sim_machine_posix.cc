#include "tests/support/sim_machine.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::testing {

SimMachine::SimMachine() {
  if (const char* prev = std::getenv("ORVAK_SIM_ROOT")) {
    previous_root_ = prev;
    had_previous_root_ = true;
  }
  // A death test's child re-runs its test from the start and ends without destructors, so its
  // machine goes inside the parent's, which the parent's destructor removes.
  const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  // The machine is nested inside the parent's only when an earlier root exists; otherwise it goes
  // in the system temp folder.
  const std::filesystem::path base =
      death_test_child && had_previous_root_ ? std::filesystem::path(previous_root_) : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "orvak-sim-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string's own buffer is passed in, and a new uniquely
  // named folder is created.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ::setenv("ORVAK_SIM_ROOT", root_.c_str(), 1);
  std::filesystem::create_directories(MachineDir() / "bin");
  WriteHostFile(Path(kHostsFile), "127.0.0.1 localhost\n");
}

SimMachine::SimMachine(std::filesystem::path root) : keep_(true) {
  if (const char* prev = std::getenv("ORVAK_SIM_ROOT")) {
    previous_root_ = prev;
    had_previous_root_ = true;
  }
  std::filesystem::create_directories(root);
  root_ = std::filesystem::absolute(root);
  ::setenv("ORVAK_SIM_ROOT", root_.c_str(), 1);
  std::filesystem::create_directories(MachineDir() / "bin");
  // A kept root may already hold a hosts file, so one is written only when missing.
  if (!Exists(kHostsFile)) WriteHostFile(Path(kHostsFile), "127.0.0.1 localhost\n");
}

SimMachine::~SimMachine() {
  if (had_previous_root_) {
    ::setenv("ORVAK_SIM_ROOT", previous_root_.c_str(), 1);
  } else {
    ::unsetenv("ORVAK_SIM_ROOT");
  }
  // The variable is restored even for a kept root; only the folder stays.
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path SimMachine::Path(std::string_view windows_path) const {
  return platform::MapPathUnder(root_, windows_path);
}

void SimMachine::WriteMachineFile(std::string_view name, std::string_view content) const {
  WriteHostFile(MachineDir() / std::string(name), content);
}

void SimMachine::SetTrustedRoots(std::string_view pem) const {
  WriteHostFile(MachineDir() / "trusted-roots.pem", pem);
}

std::filesystem::path SimMachine::AddTool(std::string_view name, std::string_view script) const {
  auto path = MachineDir() / "bin" / std::string(name);
  WriteHostFile(path, script);
  // The same as mode 0755: only the owner may write, and everyone may read and run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

}  // namespace orvak::testing
