/*
 * Provides the simulated machine's platform-independent file helpers: Path maps each Windows path
 * to a host path, and every write goes through WriteHostFile.
 */
#include "tests/support/sim_machine.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json.h"

namespace orvak::testing {

void SimMachine::WriteHostFile(const std::filesystem::path& path, std::string_view content, bool append) {
  // Parent folders are created first, so any Windows path can be written without setting up its
  // folders.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << content;
  // Checked after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void SimMachine::WriteFile(std::string_view windows_path, std::string_view content) const {
  WriteHostFile(Path(windows_path), content);
}

std::string SimMachine::ReadFile(std::string_view windows_path) const {
  std::ifstream in(Path(windows_path), std::ios::binary);
  // The message names the Windows path rather than the host one.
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

}  // namespace orvak::testing
