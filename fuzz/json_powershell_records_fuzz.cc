// The three shapes of PowerShell output the inventory reads, as the collectors decode them.
#include <vector>

#include "fuzz/fuzz_record.h"
#include "inventory/powershell_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvak::inventory;
  const auto text = orvak::fuzz::Text(data, size);
  orvak::fuzz::DecodeRecord<RAWWinOSInfo>(text);
  orvak::fuzz::DecodeRecord<std::vector<RAWWindowsKBs>>(text);
  orvak::fuzz::DecodeRecord<RAWWindowsKBs>(text);
  orvak::fuzz::DecodeRecord<std::vector<RAWWindowsRole>>(text);
  return 0;
}
