// Semantic versions: a parsed version prints to a text that parses to the same version; the
// module-side converter takes any text.
#include "base/semver.h"
#include "fuzz/fuzz_record.h"
#include "modules/semver_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvak::fuzz::Text(data, size);
  if (auto v = orvak::ParseSemanticVersion(text)) {
    auto again = orvak::ParseSemanticVersion(v->ToString());
    if (!again || !(*again == *v)) std::abort();
  }
  (void)orvak::modules::SemverConverter(text);
  return 0;
}
