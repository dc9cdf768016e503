#include "platform/tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

struct StoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
struct EngineFreer {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};

std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// The chain of the server's certificate (`chain[0]`) with the other certificates it sent,
// judged by the chain engine and the SSL policy for `host`. Empty when it passes.
std::string JudgeChain(const std::vector<std::string>& chain, const std::string& host) {
  if (chain.empty() || chain[0].empty()) return "the server sent no certificate";
  std::unique_ptr<void, StoreCloser> sent(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return LastError("CertOpenStore");
  std::unique_ptr<const CERT_CONTEXT, CertFreer> leaf;
  for (size_t i = 0; i < chain.size(); ++i) {
    PCCERT_CONTEXT added = nullptr;
    if (!::CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(chain[i].data()),
                                            static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING,
                                            i == 0 ? &added : nullptr)) {
      return LastError("CertAddEncodedCertificateToStore");
    }
    if (i == 0) leaf.reset(added);
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // An engine over the local machine's stores (the program runs as SYSTEM, whose stores are
  // the machine's), made for this chain so that it sees the stores as they are now; roots
  // fetched on demand and the Disallowed store work for it as for the system's engines.
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size without the exclusive-root members: every Windows since 7 takes it, and so
  // does Wine, which refuses the newest layout.
  config.cbSize = static_cast<DWORD>((offsetof(CERT_CHAIN_ENGINE_CONFIG, CycleDetectionModulus) + sizeof(DWORD) +
                                      alignof(void*) - 1) / alignof(void*) * alignof(void*));
  config.dwFlags = CERT_CHAIN_USE_LOCAL_MACHINE_STORE;
  HCERTCHAINENGINE raw_engine = nullptr;
  if (!::CertCreateCertificateChainEngine(&config, &raw_engine)) return LastError("CertCreateCertificateChainEngine");
  std::unique_ptr<void, EngineFreer> engine(raw_engine);
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  // Revocation is checked as the machine is set to, below the root.
  if (!::CertGetCertificateChain(engine.get(), leaf.get(), nullptr, sent.get(), &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &raw_chain)) {
    return LastError("CertGetCertificateChain");
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> judged(raw_chain);

  std::wstring name = Widen(host);
  // A bracketed IPv6 literal is named without its brackets.
  if (name.size() > 2 && name.front() == L'[' && name.back() == L']') name = name.substr(1, name.size() - 2);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // A revocation server that cannot be reached does not refuse the chain; a revoked
  // certificate does (as browsers on Windows behave).
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, judged.get(), &policy, &status)) {
    return LastError("CertVerifyCertificateChainPolicy");
  }
  // Revocation fails soft: a chain whose revocation could not be checked (no
  // distribution point, a server out of reach) passes; a revoked one does not.
  if (status.dwError != 0 && status.dwError != static_cast<DWORD>(CERT_E_REVOCATION_FAILURE)) {
    return SystemErrorText(status.dwError);
  }
  return "";
}

// OpenSSL's whole chain check for the connection, replaced.
int VerifyWithChainEngine(X509_STORE_CTX* store, void* arg) {
  auto* verification = static_cast<ServerVerification*>(arg);
  std::vector<std::string> chain;
  chain.push_back(Der(X509_STORE_CTX_get0_cert(store)));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      std::string der = Der(sk_X509_value(untrusted, i));
      if (der != chain[0]) chain.push_back(std::move(der));
    }
  }
  verification->failure = JudgeChain(chain, verification->host);
  if (verification->failure.empty()) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

// The machine's chain engine judges every server chain.
TlsRoots MachineTlsRoots() { return TlsRoots{.pem_file = {}, .system_chain_engine = true}; }

void UseSystemChainEngine(void* ssl_ctx, ServerVerification* verification) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyWithChainEngine, verification);
}

}  // namespace orvak::platform
