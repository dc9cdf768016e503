#pragma once

// Shared by the sources of this folder only: how TLS decides whether the machine trusts a
// server's certificate chain.

#include <filesystem>
#include <string>

namespace orvak::platform {

struct TlsRoots {
  std::filesystem::path pem_file;  // a file of PEM roots that replaces the defaults
  // The operating system's chain engine judges the chain (replacing the TLS library's own
  // check): roots it fetches on demand, its Disallowed store and its policy count as for
  // any program of the machine.
  bool system_chain_engine = false;
};

TlsRoots MachineTlsRoots();

// What the chain engine is told about one connection, and what it answered.
struct ServerVerification {
  std::string host;     // the name the server must carry
  std::string failure;  // why the last chain was refused; empty when none was
};

// Puts the chain engine in charge of a connection's chain check: `ssl_ctx` is the TLS
// library's context (an OpenSSL SSL_CTX) of the connection about to start. Only where
// system_chain_engine is set.
void UseSystemChainEngine(void* ssl_ctx, ServerVerification* verification);

}  // namespace orvak::platform
