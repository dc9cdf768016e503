/*
 * Fuzzes StartupInfoState decoding, requiring decoded records to re-encode identically.
 */
#include "fuzz/fuzz_record.h"
#include "inventory/startup_state.h"

ORVAK_FUZZ_RECORD(orvak::inventory::StartupInfoState)
