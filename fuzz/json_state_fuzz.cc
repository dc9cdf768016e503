/*
 * Fuzzes AgentState decoding, requiring decoded records to re-encode to identical bytes.
 */
#include "core/agent_state.h"
#include "fuzz/fuzz_record.h"

ORVAK_FUZZ_RECORD(orvak::core::AgentState)
