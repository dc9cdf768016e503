// The command line: input is the arguments separated by NUL bytes.
#include <string>
#include <vector>

#include "driver/switches.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvak::fuzz::Text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  // The test is <= so that the text after the last NUL still counts. For example, "a\0" gives "a"
  // and an empty argument, and empty input gives one empty argument.
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto outcome = orvak::driver::ParseSwitches("orvakagent-updater.exe", args);
  // When parsing sets an exit status, it must be 0 or 2; any other value aborts.
  if (outcome.exit_status && *outcome.exit_status != 0 && *outcome.exit_status != 2) std::abort();
  return 0;
}
