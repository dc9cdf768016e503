#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/sim_machine.h"

namespace orvak::testing {

struct PowerShellReply {
  std::string out;  // written on standard output as is (give CR LF line ends)
  std::string err;  // written on standard error as is
  int delay_ms = 0;  // pause before answering
  bool end_session = false;  // leave after the texts, without end markers
};

// The fake PowerShell installed as powershell.exe in a simulated machine; it answers from
// a scenario that this object writes and records what it received.
class FakePowerShell {
 public:
  explicit FakePowerShell(const SimMachine& machine);

  // The reply to exactly `command`; commands without one get a line on standard error.
  void Answer(const std::string& command, PowerShellReply reply);
  // The events so far, in order: "start <args>", "command <text>", "answered <text>",
  // "exit".
  std::vector<std::string> Events() const;
  // The commands received, in order.
  std::vector<std::string> Commands() const;

 private:
  void Save() const;
  std::filesystem::path folder_;
  json::Value scenario_;
};

}  // namespace orvak::testing
