#include "tests/support/sim_machine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::testing {
namespace {

constexpr char kHostsFile[] = "C:/Windows/System32/drivers/etc/hosts";

void WriteHostFile(const std::filesystem::path& path, std::string_view content, bool append = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

SimMachine::SimMachine() {
  if (const char* prev = std::getenv("ORVAK_SIM_ROOT")) {
    previous_root_ = prev;
    had_previous_root_ = true;
  }
  // A death test's child re-runs its test from the start and ends without destructors, so its
  // machine goes inside the parent's, which the parent's destructor removes.
  const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::filesystem::path base =
      death_test_child && had_previous_root_ ? std::filesystem::path(previous_root_) : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "orvak-sim-XXXXXX").string();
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
  if (!Exists(kHostsFile)) WriteHostFile(Path(kHostsFile), "127.0.0.1 localhost\n");
}

SimMachine::~SimMachine() {
  if (had_previous_root_) {
    ::setenv("ORVAK_SIM_ROOT", previous_root_.c_str(), 1);
  } else {
    ::unsetenv("ORVAK_SIM_ROOT");
  }
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path SimMachine::Path(std::string_view windows_path) const {
  return platform::MapPathUnder(root_, windows_path);
}

void SimMachine::WriteFile(std::string_view windows_path, std::string_view content) const {
  WriteHostFile(Path(windows_path), content);
}

void SimMachine::WriteMachineFile(std::string_view name, std::string_view content) const {
  WriteHostFile(MachineDir() / std::string(name), content);
}

std::string SimMachine::ReadFile(std::string_view windows_path) const {
  std::ifstream in(Path(windows_path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(windows_path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SimMachine::Exists(std::string_view windows_path) const { return std::filesystem::exists(Path(windows_path)); }

void SimMachine::WriteState(const core::AgentState& state) const {
  WriteFile("C:/ProgramData/OrvakAgent/.machine_state", json::EncodeRecord(state));
}

void SimMachine::InstallAgentDirs() const {
  std::filesystem::create_directories(Path("C:/ProgramData/OrvakAgent"));
  std::filesystem::create_directories(Path("C:/Program Files/OrvakAgent"));
}

void SimMachine::AddHost(std::string_view host, std::string_view ip) const {
  WriteHostFile(Path(kHostsFile), std::string(ip) + " " + std::string(host) + "\n", /*append=*/true);
}

void SimMachine::SetTrustedRoots(std::string_view pem) const {
  WriteHostFile(MachineDir() / "trusted-roots.pem", pem);
}

std::filesystem::path SimMachine::AddTool(std::string_view name, std::string_view script) const {
  auto path = MachineDir() / "bin" / std::string(name);
  WriteHostFile(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

}  // namespace orvak::testing
