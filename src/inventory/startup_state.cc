/*
 * Reads and writes the single state record at kStartupStateFile through the core record-file
 * helpers. A failed load pairs an all-default record with the error.
 */
#include "inventory/startup_state.h"

#include "core/record_file.h"

namespace orvak::inventory {

StartupStateResult LoadStartupState() {
  auto state = core::LoadRecordFile<StartupInfoState>(kStartupStateFile);
  if (!state) return {StartupInfoState{}, state.error()};
  return {*state, std::nullopt};
}

MaybeError CommitStartupState(const StartupInfoState& state) { return core::CommitRecordFile(kStartupStateFile, state); }

}  // namespace orvak::inventory
