#include "core/dsn.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace orvak::core {
namespace {

Error DsnError(std::string_view what) { return Error("invalid DSN: " + std::string(what)); }

bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string Dsn::EnvelopeUrl() const { return "https://" + host + path + "/api/" + project_id + "/envelope/"; }

Result<Dsn> ParseDsn(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || !EqualFoldAscii(text.substr(0, kScheme.size()), kScheme)) {
    return std::unexpected(DsnError("the scheme must be https"));
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(DsnError("unexpected query"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(DsnError("missing public key"));

  Dsn dsn;
  std::string_view user = authority.substr(0, at);
  if (size_t colon = user.find(':'); colon != std::string_view::npos) {
    dsn.secret_key = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  if (user.empty()) return std::unexpected(DsnError("missing public key"));
  if (user.size() != 32 || !AllHex(user)) {
    return std::unexpected(DsnError("the public key must be 32 hexadecimal digits"));
  }
  dsn.public_key = std::string(user);

  std::string_view host = authority.substr(at + 1);
  if (host.empty()) return std::unexpected(DsnError("missing host"));
  size_t host_end = host.front() == '[' ? host.find(']') : host.find(':');
  if (host.front() == '[') {
    if (host_end == std::string_view::npos) return std::unexpected(DsnError("invalid host"));
    ++host_end;
  }
  std::string_view name = host.substr(0, host_end);
  if (name.empty() || name == "[]") return std::unexpected(DsnError("missing host"));
  if (host_end < host.size()) {
    if (host[host_end] != ':') return std::unexpected(DsnError("invalid host"));
    std::string_view port = host.substr(host_end + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
      return std::unexpected(DsnError("invalid port \"" + std::string(port) + "\""));
    }
  }
  dsn.host = std::string(host);

  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return std::unexpected(DsnError("missing project id"));
  if (!AllDigits(project)) return std::unexpected(DsnError("the project id must be a number"));
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

}  // namespace orvak::core
