#pragma once

// Certificates made at test time: a CA and the server, client and code-signing
// certificates it issues, all as PEM texts. Failures throw std::runtime_error.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::testing {

enum class KeyKind { kEcP256, kRsa2048 };
enum class CertUsage { kServer, kClient, kServerAndClient, kCodeSigning };

struct CertRequest {
  std::string common_name;  // left out of the subject when empty
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::days(365);
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  CertUsage usage = CertUsage::kServerAndClient;
  KeyKind key = KeyKind::kEcP256;
  // When set, the certificate is issued for this existing private key (PEM) instead of a new one.
  std::string existing_key_pem;
};

struct IssuedCert {
  std::string cert_pem;   // the certificate alone
  std::string key_pem;    // its private key (PKCS #8)
  std::string chain_pem;  // the certificate followed by its issuers, root included
};

class TestCa {
 public:
  explicit TestCa(std::string_view common_name = "Orvak Test Root CA", KeyKind key = KeyKind::kEcP256);
  // A root CA kept from an earlier process (its certificate and key as PEM).
  static TestCa Load(std::string_view cert_pem, std::string_view key_pem);

  const std::string& cert_pem() const;
  const std::string& key_pem() const;
  // This CA's certificate followed by its issuers.
  const std::string& chain_pem() const;

  IssuedCert Issue(const CertRequest& request) const;
  // A server certificate for `host`, localhost, 127.0.0.1 and ::1.
  IssuedCert IssueServer(std::string_view host = "localhost") const;
  // A client certificate with the given subject common name.
  IssuedCert IssueClient(std::string_view common_name) const;
  IssuedCert IssueClient(std::string_view common_name, std::chrono::system_clock::time_point not_before,
                         std::chrono::system_clock::time_point not_after) const;
  // A CA issued by this one.
  TestCa IssueIntermediate(std::string_view common_name) const;

 private:
  struct State;
  explicit TestCa(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace orvak::testing
