// The machine's hosts file; the first line of the input is the name looked up.
#include <unordered_set>

#include "fuzz/fuzz_record.h"
#include "platform/hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvak::fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const auto host = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
  const auto hosts = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto found = orvak::platform::HostsFileAddresses(hosts, host);
  std::unordered_set<std::string> unique(found.begin(), found.end());
  if (unique.size() != found.size()) std::abort();  // each address once
  return 0;
}
