#pragma once

// One fuzz target per JSON record that the program reads from outside: the text is decoded
// into the record; a decoded record must encode and decode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace orvak::fuzz {

template <typename T>
void DecodeRecord(std::string_view text) {
  auto record = json::DecodeText<T>(text);
  if (!record) return;
  const std::string once = json::EncodeRecord(*record);
  auto again = json::DecodeText<T>(once);
  if (!again || json::EncodeRecord(*again) != once) std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace orvak::fuzz

#define ORVAK_FUZZ_RECORD(...)                                              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    ::orvak::fuzz::DecodeRecord<__VA_ARGS__>(::orvak::fuzz::Text(data, size)); \
    return 0;                                                               \
  }
