#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_state.h"

namespace orvak::testing {

// A simulated Windows machine in a fresh temporary folder. Its own helpers work on its root;
// while it lives it is also the machine the code under test sees (ORVAK_SIM_ROOT, which
// child processes inherit), and the destructor restores the variable and removes the folder.
//
// In the Windows build the machine is the real one the tests run on (a throw-away Wine
// prefix): drive paths are its own, the agent's folders are emptied when a machine starts
// and when it goes, the hosts file is put back as it was, and the roots it trusted are taken
// out of the machine's root store again. root() is then a scratch folder of its own; the
// machine folder and its tools belong to the POSIX stand-in only.
class SimMachine {
 public:
  SimMachine();
  // A machine in `root`, which is kept when this object goes (the demo's machine).
  explicit SimMachine(std::filesystem::path root);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path MachineDir() const { return root_ / "machine"; }
  // The host path of a Windows path on this machine.
  std::filesystem::path Path(std::string_view windows_path) const;

  void WriteFile(std::string_view windows_path, std::string_view content) const;
  // A file of the machine's own facilities (machine/NAME: registry.json, services.json, ...).
  void WriteMachineFile(std::string_view name, std::string_view content) const;
  std::string ReadFile(std::string_view windows_path) const;
  bool Exists(std::string_view windows_path) const;

  // The state file, as the installer leaves it.
  void WriteState(const core::AgentState& state) const;
  // The program and data directories of an installed agent.
  void InstallAgentDirs() const;

  // Maps `host` to `ip` in the machine's hosts file.
  void AddHost(std::string_view host, std::string_view ip = "127.0.0.1") const;
  // The machine's trusted roots (TLS and signatures). In the Windows build they go into the
  // machine's root store in place of those this machine put there before; the store's own stay.
  void SetTrustedRoots(std::string_view pem) const;
  // An executable program in the machine's program folder (a script or a copy).
  std::filesystem::path AddTool(std::string_view name, std::string_view script) const;

 private:
  static constexpr char kHostsFile[] = "C:/Windows/System32/drivers/etc/hosts";
  static void WriteHostFile(const std::filesystem::path& path, std::string_view content, bool append = false);

  std::filesystem::path root_;
  std::string previous_root_;
  bool had_previous_root_ = false;
  bool keep_ = false;
  // The Windows build's: the hosts file as it was, and the roots this machine added.
  std::string saved_hosts_;
  bool had_hosts_ = false;
  mutable std::vector<std::string> added_roots_;
};

}  // namespace orvak::testing
