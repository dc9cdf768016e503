#pragma once

#include <string>

#include "base/json.h"

namespace orvak::core {

// The machine's state record, kept in the state file between runs. Passed by value.
struct AgentState {
  std::string MachineID;
  bool Enabled = false;
  std::string Name;
  std::string UpdateChannel;

  bool operator==(const AgentState&) const = default;
};

json::Value ToJson(const AgentState& state);
MaybeError FromJson(const json::Value& object, AgentState& out);

}  // namespace orvak::core
