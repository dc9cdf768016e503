// The error-tracking DSN.
#include "core/error_tracking.h"
#include "fuzz/fuzz_record.h"

// Only a DSN that parses is asked for its envelope URL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto dsn = orvak::core::ParseDsn(orvak::fuzz::Text(data, size))) (void)dsn->EnvelopeUrl();
  return 0;
}
