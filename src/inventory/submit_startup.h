#pragma once

// Sending the inventory to the backend.

#include <string>

#include "base/error.h"
#include "core/agent_state.h"
#include "inventory/startup_info.h"

namespace orvak::inventory {

inline constexpr char kStartupInfoPath[] = "/agent/agent/{machineID}/startupinfo/windows/";

// PUT of the inventory as JSON: over the plain client for a machine that is not enabled
// yet, over the mutual-TLS client (whose set-up error is returned) for an enabled one.
// Statuses 200 to 300 are success; any other is logged with a dump of the inventory and
// returned as an error quoting the reply and the dump, each cut to 200 bytes.
MaybeError SubmitStartupInfo(const core::AgentState& state, const StartupInfo& info);

}  // namespace orvak::inventory
