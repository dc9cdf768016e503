// Template expansion: input is PATTERN \0 TEMPLATE \0 TEXT.
#include <re2/re2.h>

#include "base/regex_template.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvak::fuzz::Text(data, size);
  const size_t a = text.find('\0');
  // Without a first NUL there is no template or text, so the input is skipped.
  if (a == std::string_view::npos) return 0;
  const size_t b = text.find('\0', a + 1);
  // A second NUL is needed to separate the template from the text.
  if (b == std::string_view::npos) return 0;
  re2::RE2::Options options;
  options.set_log_errors(false);
  // The 1 MiB memory cap makes oversized patterns fail to compile, and those are skipped at the
  // ok() check.
  options.set_max_mem(1 << 20);
  re2::RE2 re(re2::StringPiece(text.data(), a), options);
  if (!re.ok()) return 0;
  (void)orvak::ReplaceAllTemplate(text.substr(b + 1), re, text.substr(a + 1, b - a - 1));
  return 0;
}
