// PEM reading and the certificate identity read from the first block.
#include "core/certificate.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvak::fuzz::Text(data, size);
  auto first = orvak::core::FirstPemBlock(text);
  auto all = orvak::core::PemBlocks(text);
  // The first of all blocks is the first block.
  if (first.has_value() != !all.empty() || (first && *first != all.front())) std::abort();
  (void)orvak::core::FirstCertificateInfo(text);
  (void)orvak::core::CheckCertificateBlocks(text);
  return 0;
}
