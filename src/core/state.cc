#include "core/state.h"

#include "core/locations.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::core {

LoadResult LoadState() {
  TraceScope trace("LoadState");
  auto text = platform::ReadFile(platform::MapPath(kStateFile));
  if (!text) return {AgentState{}, text.error()};
  auto state = json::DecodeText<AgentState>(*text);
  if (!state) return {AgentState{}, state.error()};
  return {*state, std::nullopt};
}

MaybeError CommitState(const AgentState& state) {
  TraceScope trace("CommitState");
  return platform::WriteFileAtomic(platform::MapPath(kStateFile), json::EncodeRecord(state));
}

LoadResult FixState(AgentState state) {
  TraceScope trace("FixState");
  const std::string& channel = state.UpdateChannel;
  if (channel == "quality" || channel == "beta" || channel == "production") return {state, std::nullopt};
  Log(kInfo, "Fixing UpdateChannel state", kCoreModule, state);
  state.UpdateChannel = "production";
  return {state, CommitState(state)};
}

}  // namespace orvak::core
