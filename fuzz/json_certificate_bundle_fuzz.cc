/*
 * Fuzzes AgentCertificate decoding, requiring decoded records to re-encode identically.
 */
#include "backend/certificates.h"
#include "fuzz/fuzz_record.h"

ORVAK_FUZZ_RECORD(orvak::backend::AgentCertificate)
