#pragma once

#include <functional>
#include <iosfwd>

#include "core/state.h"

namespace orvak::driver {

// The operations one run calls, in the order of the run. The program binds the real ones;
// tests bind fakes to drive every branch of the sequence.
struct Operations {
  std::function<core::LoadResult()> LoadState;
  std::function<core::LoadResult(core::AgentState)> FixState;
};

Operations RealOperations();

struct RunOptions {
  bool interactive = false;
};

// One run under the run guard: never throws; returns the process exit status (0 when the
// report was delivered or the not-enabled road ended, 1 otherwise). The interactive prompt
// reads from `in` and writes to `out`.
int RunGuarded(const Operations& ops, const RunOptions& options, std::istream& in, std::ostream& out);

}  // namespace orvak::driver
