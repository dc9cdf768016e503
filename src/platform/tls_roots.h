#pragma once

// Shared by the sources of this folder only: where TLS finds the roots the machine trusts.

#include <filesystem>

namespace orvak::platform {

struct TlsRoots {
  std::filesystem::path pem_file;  // a file of PEM roots that replaces the defaults
  bool system_store = false;       // the operating system's own root store
};

TlsRoots MachineTlsRoots();

}  // namespace orvak::platform
