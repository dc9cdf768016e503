/*
 * Sets up a fake powershell.exe in a simulated machine. The constructor links the fake binary into
 * the machine's bin folder and writes an empty scenario. Each Answer rewrites the whole
 * scenario.json, and the fake process rereads that file for every command, so a new reply applies
 * to the next command.
 */
#include "tests/support/fake_powershell.h"

#include <fstream>
#include <stdexcept>

namespace orvak::testing {
namespace {

json::Value ReplyJson(const PowerShellReply& reply) {
  return json::Value{{"stdout", reply.out}, {"delay_ms", reply.delay_ms}};
}

}  // namespace

FakePowerShell::FakePowerShell(const SimMachine& machine)
    : folder_(machine.MachineDir() / "fake-powershell"),
      scenario_(json::Value{{"answers", json::Value::object()}}) {
  std::filesystem::create_directories(folder_);
  auto target = machine.MachineDir() / "bin" / "powershell.exe";
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::create_symlink(ORVAK_FAKE_POWERSHELL, target);
  Save();
}

void FakePowerShell::Answer(const std::string& command, PowerShellReply reply) {
  // A second Answer for the same exact command text replaces the earlier reply.
  scenario_["answers"][command] = ReplyJson(reply);
  Save();
}

void FakePowerShell::Save() const {
  std::ofstream out(folder_ / "scenario.json", std::ios::binary | std::ios::trunc);
  out << scenario_.dump();
  if (!out) throw std::runtime_error("cannot write the fake PowerShell scenario");
}

}  // namespace orvak::testing
