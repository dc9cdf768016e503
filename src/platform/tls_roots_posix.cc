#include "platform/tls_roots.h"

#include "platform/sim_machine.h"

namespace orvak::platform {

// The simulated machine's roots when it has its own, else the host's.
TlsRoots MachineTlsRoots() {
  TlsRoots roots;
  auto file = MachineDir() / "trusted-roots.pem";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) roots.pem_file = file;
  return roots;
}

}  // namespace orvak::platform
