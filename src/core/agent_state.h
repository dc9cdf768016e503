#pragma once

#include <string>

#include "base/record.h"

namespace orvak::core {

// The machine's state record, kept in the state file between runs. Passed by value.
struct AgentState {
  std::string MachineID;
  bool Enabled = false;
  std::string Name;
  std::string UpdateChannel;

  bool operator==(const AgentState&) const = default;
};

constexpr auto DescribeRecord(std::type_identity<AgentState>) {
  return record::Describe("state.AgentState", record::Field{"MachineID", "MachineID", &AgentState::MachineID},
                          record::Field{"Enabled", "Enabled", &AgentState::Enabled},
                          record::Field{"Name", "Name", &AgentState::Name},
                          record::Field{"UpdateChannel", "UpdateChannel", &AgentState::UpdateChannel});
}

}  // namespace orvak::core
