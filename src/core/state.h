#pragma once

#include "base/error.h"
#include "core/agent_state.h"

namespace orvak::core {

// The stored record; on any failure the zero record and the error.
struct LoadResult {
  AgentState state;
  MaybeError error;
};
LoadResult LoadState();

// Writes the record whole, atomically (temporary file renamed into place).
MaybeError CommitState(const AgentState& state);

// Returns the record with a known update channel ("quality", "beta", "production"),
// committing the repair when one was needed; `error` is that commit's error.
LoadResult FixState(AgentState state);

}  // namespace orvak::core
