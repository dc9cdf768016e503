/*
 * Fuzzes AgentBackendConf decoding, requiring decoded records to re-encode identically.
 */
#include "backend/agent_conf.h"
#include "fuzz/fuzz_record.h"

ORVAK_FUZZ_RECORD(orvak::backend::AgentBackendConf)
