#pragma once

#include <string_view>

namespace orvak::modules::winrm {

// The PowerShell script that makes WinRM reachable over HTTPS: firewall rule, listener with a
// server certificate, remoting access for network logons. Plain ASCII with LF line ends,
// written to disk byte for byte. Its one output line carries the tokens the module reads.
extern const std::string_view kActivationScript;

}  // namespace orvak::modules::winrm
