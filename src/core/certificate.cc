#include "core/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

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

// One pass over the text: every "-----BEGIN " is paired with the first matching END line
// after it through an index of END markers by type, and whether a body can be base64 is
// answered from running counts, so a damaged file with many unmatched or undecodable blocks
// costs linear time rather than a rescan per block.
class PemScanner {
 public:
  explicit PemScanner(std::string_view pem) : pem_(pem) {
    for (size_t p = pem_.find(kEnd); p != std::string_view::npos; p = pem_.find(kEnd, p + kEnd.size())) {
      if (auto type = TypeAt(p + kEnd.size())) ends_[*type].at.push_back(p);
    }
    marks_.resize(pem_.size() / kStride + 1);
    Counts running;
    for (size_t i = 0; i <= pem_.size(); ++i) {
      if (i % kStride == 0) marks_[i / kStride] = running;
      if (i < pem_.size()) Classify(pem_[i], running);
    }
    begin_ = pem_.find(kBegin);
  }

  // The next whole block after the last one returned, decoded.
  std::optional<std::string> Next() {
    for (; begin_ != std::string_view::npos; begin_ = pem_.find(kBegin, begin_ + kBegin.size())) {
      if (!line_end_known_ || line_end_ < begin_) {
        line_end_ = pem_.find('\n', begin_);
        line_end_known_ = true;
      }
      if (line_end_ == std::string_view::npos) return std::nullopt;
      auto type = TypeAt(begin_ + kBegin.size());
      if (!type) continue;
      auto found = ends_.find(*type);
      if (found == ends_.end()) continue;
      Ends& e = found->second;
      while (e.next < e.at.size() && e.at[e.next] < line_end_) ++e.next;
      if (e.next == e.at.size()) continue;
      const size_t end = e.at[e.next];
      if (!Decodable(line_end_ + 1, end)) continue;
      auto body = Base64Decode(pem_.substr(line_end_ + 1, end - line_end_ - 1));
      if (!body) continue;
      begin_ = pem_.find(kBegin, end);
      return std::move(*body);
    }
    return std::nullopt;
  }

 private:
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  static constexpr size_t kStride = 64;

  // Base64 characters, padding characters and other characters before a position; kept at
  // every 64th position to stay small, so any position costs one lookup and a short scan.
  struct Counts {
    uint32_t data = 0, pads = 0, bad = 0;
  };
  struct Ends {
    std::vector<size_t> at;
    size_t next = 0;
  };

  static bool Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  static void Classify(char ch, Counts& c) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (Space(ch)) return;
    if (u == '=') {
      ++c.data;
      ++c.pads;
    } else if (std::isalnum(u) || u == '+' || u == '/') {
      ++c.data;
    } else {
      ++c.bad;
    }
  }

  // The type after a marker: the text up to the next "-----", on the same line.
  std::optional<std::string_view> TypeAt(size_t from) const {
    for (size_t i = from; i < pem_.size(); ++i) {
      if (pem_[i] == '\n') return std::nullopt;
      if (pem_.substr(i, kDashes.size()) == kDashes) return pem_.substr(from, i - from);
    }
    return std::nullopt;
  }

  Counts CountsBefore(size_t pos) const {
    Counts c = marks_[pos / kStride];
    for (size_t i = pos / kStride * kStride; i < pos; ++i) Classify(pem_[i], c);
    return c;
  }

  // Whether [from, to) is whole base64: only its last one or two characters may be padding.
  bool Decodable(size_t from, size_t to) const {
    const Counts a = CountsBefore(from), b = CountsBefore(to);
    if (b.bad != a.bad || (b.data - a.data) % 4 != 0) return false;
    uint32_t padding = b.pads - a.pads;
    if (padding > 2) return false;
    for (size_t i = to; i > from && padding > 0;) {
      const char c = pem_[--i];
      if (Space(c)) continue;
      if (c != '=') return false;
      --padding;
    }
    return true;
  }

  std::string_view pem_;
  std::unordered_map<std::string_view, Ends> ends_;
  std::vector<Counts> marks_;
  size_t begin_ = std::string_view::npos;
  size_t line_end_ = 0;  // the first line feed at or after the current BEGIN, once known
  bool line_end_known_ = false;
};

Result<X509Ptr> ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Fail(OpenSslError("malformed certificate"));
  return cert;
}

}  // namespace

Result<std::string> FirstPemBlock(std::string_view pem) {
  if (auto body = PemScanner(pem).Next()) return std::move(*body);
  return Fail("no PEM data found in certificate file");
}

std::vector<std::string> PemBlocks(std::string_view pem) {
  std::vector<std::string> out;
  PemScanner scanner(pem);
  while (auto body = scanner.Next()) out.push_back(std::move(*body));
  return out;
}

Result<X509Ptr> ParseFirstCertificate(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return std::unexpected(der.error());
  return ParseDer(*der);
}

MaybeError CheckCertificateBlocks(std::string_view pem) {
  for (const std::string& der : PemBlocks(pem)) {
    auto cert = ParseDer(der);
    if (!cert) return cert.error();
  }
  return std::nullopt;
}

Result<CertificateInfo> ReadFirstCertificate(const std::filesystem::path& file) {
  auto text = platform::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  return FirstCertificateInfo(*text);
}

Result<CertificateInfo> FirstCertificateInfo(std::string_view pem) {
  auto parsed = ParseFirstCertificate(pem);
  if (!parsed) return std::unexpected(parsed.error());
  X509Ptr cert = std::move(*parsed);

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


}  // namespace orvak::core
