#include "tests/support/fake_powershell.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvak::testing {
namespace {

json::Value ReplyJson(const PowerShellReply& reply) {
  return json::Value{{"stdout", reply.out},
                     {"stderr", reply.err},
                     {"delay_ms", reply.delay_ms},
                     {"end_session", reply.end_session}};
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
  scenario_["answers"][command] = ReplyJson(reply);
  Save();
}

void FakePowerShell::Save() const {
  std::ofstream out(folder_ / "scenario.json", std::ios::binary | std::ios::trunc);
  out << scenario_.dump();
  if (!out) throw std::runtime_error("cannot write the fake PowerShell scenario");
}

std::vector<std::string> FakePowerShell::Events() const {
  std::vector<std::string> events;
  std::ifstream in(folder_ / "events.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto event = json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object()) continue;  // a line still being written
    std::string kind = event.value("event", "");
    if (kind == "start") {
      std::string args;
      for (const auto& a : event["args"]) args += (args.empty() ? "" : " ") + a.get<std::string>();
      events.push_back("start " + args);
    } else if (kind == "exit") {
      events.push_back("exit");
    } else {
      events.push_back(kind + " " + event.value("text", ""));
    }
  }
  return events;
}

std::vector<std::string> FakePowerShell::Commands() const {
  std::vector<std::string> commands;
  for (const auto& e : Events()) {
    if (e.starts_with("command ")) commands.push_back(e.substr(8));
  }
  return commands;
}

}  // namespace orvak::testing
