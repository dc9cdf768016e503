/*
 * Loads, commits and repairs the stored agent state record, each step under its own trace scope;
 * the repair turns an unknown update channel into "production" and writes it back.
 */
#include "core/state.h"

#include "core/locations.h"
#include "core/log.h"
#include "core/record_file.h"

namespace orvak::core {

LoadResult LoadState() {
  TraceScope trace("LoadState");
  auto state = LoadRecordFile<AgentState>(kStateFile);
  // On failure the caller gets a default-constructed record with the error, never a partly read
  // one.
  if (!state) return {AgentState{}, state.error()};
  return {*state, std::nullopt};
}

MaybeError CommitState(const AgentState& state) {
  TraceScope trace("CommitState");
  return CommitRecordFile(kStateFile, state);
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
