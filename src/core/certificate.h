#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::core {

struct CertificateInfo {
  std::string common_name;  // subject CN, exactly as the certificate holds it
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// The first PEM block of `pem`, whatever its type, decoded to its bytes.
Result<std::string> FirstPemBlock(std::string_view pem);

// Reads `file`, takes its first PEM block and parses it as an X.509 certificate.
Result<CertificateInfo> ReadFirstCertificate(const std::filesystem::path& file);

// The machine's Pelagora identifier: the agent certificate's subject common name. Read
// anew on each call; never parsed as a number.
Result<std::string> GetPelagoraIDFromCert();
// The same, under the name the modules use.
Result<std::string> GetPelagoraIDfromCert();

}  // namespace orvak::core
