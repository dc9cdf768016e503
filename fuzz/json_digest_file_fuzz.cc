/*
 * Fuzzes MD5Check decoding, requiring decoded records to re-encode to identical bytes.
 */
#include "fuzz/fuzz_record.h"
#include "maintenance/update_self.h"

ORVAK_FUZZ_RECORD(orvak::maintenance::MD5Check)
