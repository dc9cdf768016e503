// The generic document (module configurations are kept and re-encoded as such): whatever
// parses encodes to a text that parses to the same document.
#include <cstdlib>

#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = orvak::json::Parse(orvak::fuzz::Text(data, size));
  if (!doc) return 0;
  const std::string once = orvak::json::Encode(*doc);
  auto again = orvak::json::Parse(once);
  if (!again || orvak::json::Encode(*again) != once) std::abort();
  orvak::json::FindMember(*doc, "MachineID");
  return 0;
}
