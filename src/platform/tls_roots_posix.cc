#include "platform/tls_roots.h"

#include "platform/sim_machine.h"

namespace orvak::platform {

// The simulated machine's roots when it has its own, else the host's; the TLS library
// checks the chain against them.
TlsRoots MachineTlsRoots() {
  TlsRoots roots;
  auto file = MachineDir() / "trusted-roots.pem";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) roots.pem_file = file;
  return roots;
}

// The stand-in has no chain engine of its own (system_chain_engine is never set here).
void UseSystemChainEngine(void*, ServerVerification*) {}

}  // namespace orvak::platform
