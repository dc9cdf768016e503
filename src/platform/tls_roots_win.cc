#include "platform/tls_roots.h"

namespace orvak::platform {

// The machine's "Root" certificate store, which the TLS library reads at each connection.
TlsRoots MachineTlsRoots() { return TlsRoots{.pem_file = {}, .system_store = true}; }

}  // namespace orvak::platform
