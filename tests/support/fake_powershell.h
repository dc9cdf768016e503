#pragma once

#include <string>

#include "base/json.h"
#include "tests/support/sim_machine.h"

namespace orvak::testing {

struct PowerShellReply {
  std::string out;   // written on standard output as is (give CR LF line ends)
  int delay_ms = 0;  // pause before answering
};

// The fake PowerShell installed as powershell.exe in a simulated machine; it answers from
// a scenario that this object writes.
class FakePowerShell {
 public:
  explicit FakePowerShell(const SimMachine& machine);

  // The reply to exactly `command`; commands without one get a line on standard error.
  void Answer(const std::string& command, PowerShellReply reply);

 private:
  void Save() const;
  std::filesystem::path folder_;
  json::Value scenario_;
};

}  // namespace orvak::testing
