#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvak::platform {

// The addresses that a hosts file (one address and its names per line, "#" starts a
// comment) gives for `host`, in file order; names are compared without regard to case.
std::vector<std::string> HostsFileAddresses(std::string_view hosts_text, std::string_view host);

}  // namespace orvak::platform
