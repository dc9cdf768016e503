/*
 * Maps AgentState to and from a JSON object whose keys match the field keys in its record
 * description.
 */
#include "core/agent_state.h"

namespace orvak::core {

json::Value ToJson(const AgentState& state) {
  json::Value v = json::Value::object();
  v["MachineID"] = state.MachineID;
  v["Enabled"] = state.Enabled;
  v["Name"] = state.Name;
  v["UpdateChannel"] = state.UpdateChannel;
  return v;
}

// Fields are decoded in order and the first error is returned; fields decoded before it stay set
// in `out`.
MaybeError FromJson(const json::Value& object, AgentState& out) {
  if (auto e = json::DecodeField(object, "MachineID", out.MachineID)) return e;
  if (auto e = json::DecodeField(object, "Enabled", out.Enabled)) return e;
  if (auto e = json::DecodeField(object, "Name", out.Name)) return e;
  if (auto e = json::DecodeField(object, "UpdateChannel", out.UpdateChannel)) return e;
  return std::nullopt;
}

}  // namespace orvak::core
