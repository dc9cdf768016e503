#include "driver/run_sequence.h"

#include <exception>
#include <istream>
#include <ostream>
#include <string>

#include "core/locations.h"
#include "core/log.h"

namespace orvak::driver {
namespace {

using core::AgentState;
using core::kCoreModule;

void EnabledRoad(const Operations&, AgentState&, int&) {}

void NotEnabledRoad(const Operations&, AgentState&, int& exit_status) { exit_status = 0; }

void Run(const Operations& ops, int& exit_status) {
  auto loaded = ops.LoadState();
  if (loaded.error) {
    core::Log(core::kPanic, "Panic loading current machine state: " + loaded.error->text(), kCoreModule, AgentState{});
  }
  AgentState state = loaded.state;

  auto fixed = ops.FixState(state);
  state = fixed.state;  // adopted even when the repair could not be committed
  if (fixed.error) {
    core::Log(core::kError, "Error executing FixState to machine_state: " + fixed.error->text(), kCoreModule, state);
  }

  // The road is chosen once: a later change of Enabled does not switch roads.
  if (state.Enabled) {
    EnabledRoad(ops, state, exit_status);
  } else {
    NotEnabledRoad(ops, state, exit_status);
  }
  core::Log(core::kInfo, "Cacao", kCoreModule, state);
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Operations RealOperations() {
  return Operations{
      .LoadState = core::LoadState,
      .FixState = core::FixState,
  };
}

int RunGuarded(const Operations& ops, const RunOptions& options, std::istream& in, std::ostream& out) {
  int exit_status = 1;
  std::exception_ptr failure;
  try {
    Run(ops, exit_status);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string text = ExceptionText(failure);
    // A safety stop was logged where it was raised.
    if (!text.starts_with(core::kSafetyStopPrefix)) {
      try {
        core::Log(core::kError, "Panic due to unknown error: " + text, kCoreModule, AgentState{});
      } catch (...) {
      }
    }
  }
  if (options.interactive) {
    out << "\nPress 'Enter' to exit..." << std::flush;
    std::string line;
    std::getline(in, line);
  }
  return exit_status;
}

}  // namespace orvak::driver
