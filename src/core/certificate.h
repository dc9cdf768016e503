#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/error.h"

namespace orvak::core {

struct CertificateInfo {
  std::string common_name;  // subject CN, exactly as the certificate holds it
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// The first PEM block of `pem`, whatever its type, decoded to its bytes. Linear time.
Result<std::string> FirstPemBlock(std::string_view pem);
// Every PEM block of `pem` in order, decoded; text outside whole blocks is skipped.
std::vector<std::string> PemBlocks(std::string_view pem);

// The first PEM block of `pem` parsed as an X.509 certificate.
Result<X509Ptr> ParseFirstCertificate(std::string_view pem);
// An error unless every PEM block of `pem` parses as an X.509 certificate.
MaybeError CheckCertificateBlocks(std::string_view pem);

// The first PEM block of `pem` parsed as an X.509 certificate, and what is read from it.
Result<CertificateInfo> FirstCertificateInfo(std::string_view pem);
// Reads `file`, takes its first PEM block and parses it as an X.509 certificate.
Result<CertificateInfo> ReadFirstCertificate(const std::filesystem::path& file);

// The machine's Pelagora identifier: the agent certificate's subject common name. Read
// anew on each call; never parsed as a number.
Result<std::string> GetPelagoraIDFromCert();

}  // namespace orvak::core
