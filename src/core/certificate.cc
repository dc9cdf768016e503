#include "core/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "core/locations.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::core {
namespace {

std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return "x509: " + std::string(what) + ": " + buf;
}

Result<std::chrono::system_clock::time_point> ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail("x509: invalid certificate time");
  // Days from the civil date, without the process's time zone.
  using namespace std::chrono;
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

Result<std::string> FirstPemBlock(std::string_view pem) {
  size_t search = 0;
  while (true) {
    size_t begin = pem.find("-----BEGIN ", search);
    if (begin == std::string_view::npos) break;
    size_t type_end = pem.find("-----", begin + 11);
    size_t line_end = pem.find('\n', begin);
    if (type_end == std::string_view::npos || line_end == std::string_view::npos || type_end > line_end) {
      search = begin + 11;
      continue;
    }
    std::string type(pem.substr(begin + 11, type_end - begin - 11));
    std::string end_marker = "-----END " + type + "-----";
    size_t end = pem.find(end_marker, line_end);
    if (end == std::string_view::npos) {
      search = begin + 11;
      continue;
    }
    auto body = Base64Decode(pem.substr(line_end + 1, end - line_end - 1));
    if (body) return *body;
    search = begin + 11;
  }
  return Fail("no PEM data found in certificate file");
}

Result<CertificateInfo> ReadFirstCertificate(const std::filesystem::path& file) {
  auto text = platform::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto der = FirstPemBlock(*text);
  if (!der) return std::unexpected(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) return Fail(OpenSslError("malformed certificate"));

  CertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The last common name wins, as with most X.509 readers.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) {
      info.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  auto nb = ToTimePoint(X509_get0_notBefore(cert.get()));
  if (!nb) return std::unexpected(nb.error());
  auto na = ToTimePoint(X509_get0_notAfter(cert.get()));
  if (!na) return std::unexpected(na.error());
  info.not_before = *nb;
  info.not_after = *na;
  return info;
}

Result<std::string> GetPelagoraIDFromCert() {
  auto info = ReadFirstCertificate(platform::MapPath(kAgentCertFile));
  if (!info) return std::unexpected(info.error());
  return info->common_name;
}

Result<std::string> GetPelagoraIDfromCert() { return GetPelagoraIDFromCert(); }

}  // namespace orvak::core
