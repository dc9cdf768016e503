/*
 * Builds the agent's HTTP client. It holds an optional TLS client identity from the agent
 * certificate and key files, plus extra headers added once. Send fills in path parameters, adds a
 * User-Agent from the settings, and retries transport failures with a jittered wait. A reply body
 * over the size limit becomes an error without a retry. Helpers decide whether a reply is JSON or
 * XML worth decoding and build API URLs from the current settings.
 */
#include "http/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <random>

#include "base/text.h"
#include "base/uuid.h"
#include "base/wait.h"
#include "core/locations.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::http {
namespace {

// Returns a value in [0, bound) taken from RandomBytes. A per-thread Mersenne Twister is used
// instead when that call returns a truthy value. A bound of zero or less gives 0.
int64_t RandomBelow(int64_t bound) {
  if (bound <= 0) return 0;
  uint64_t r = 0;
  if (RandomBytes(reinterpret_cast<unsigned char*>(&r), sizeof r)) {
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    r = fallback();
  }
  return static_cast<int64_t>(r % static_cast<uint64_t>(bound));
}

std::string OpenSslError(std::string_view what) {
  // Takes the oldest queued OpenSSL error and empties the queue, so later checks do not pick up
  // stale entries.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// An encrypted key is refused at once instead of waiting for a pass phrase on the console.
int RefusePassPhrase(char*, int, int, void*) { return -1; }

// Loads the certificate chain and key and checks that the key matches the leaf.
Result<platform::ClientIdentity> LoadKeyPair(const char* cert_file, const char* key_file) {
  auto cert = platform::ReadFile(platform::MapPath(cert_file));
  if (!cert) return std::unexpected(cert.error());
  auto key = platform::ReadFile(platform::MapPath(key_file));
  if (!key) return std::unexpected(key.error());
  // Checking here means a mismatched or unreadable pair is reported when the client is configured.
  if (auto err = CheckClientPair(*cert, *key)) return std::unexpected(*err);
  return platform::ClientIdentity{*cert, *key};
}

// Whether `text` contains the lower-case `word`, ignoring the case of `text`.
bool ContainsFolded(const std::string& text, std::string_view word) {
  std::string lowered;
  for (char c : text) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lowered.find(word) != std::string::npos;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

MaybeError CheckClientPair(std::string_view chain_pem, std::string_view key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, RefusePassPhrase, nullptr) : nullptr, X509_free);
  // Clears errors left from reading the chain, so the key step's message reflects only its own
  // failure.
  ERR_clear_error();
  if (!leaf) return Error("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, RefusePassPhrase, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey) return Error(OpenSslError("tls: failed to find any PEM data in key input"));
  // Only the first certificate of the chain is read as the leaf; X509_check_private_key compares
  // its public key with the private key.
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return std::nullopt;
}

std::string UserAgent() {
  const auto& s = core::GetSettings();
  return "OrvakAgent v/" + s.version + "; " + s.toolchain_name + " v/" + s.toolchain_version + "; (windows,amd64)";
}

std::string EscapePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Sub-delimiters that are safe inside one segment stay as they are.
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
        c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Any other byte becomes two upper-case hex digits, e.g. a space gives %20 and '/' gives
      // %2F, so the value stays one path segment.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::chrono::milliseconds RetryWait(int attempt, const std::function<int64_t(int64_t)>& random_below) {
  using std::chrono::milliseconds;
  const int64_t base_ms = 15'000;
  const int64_t cap_ms = 60'000;
  // Doubles 15 s per attempt up to 60 s, then waits half of that plus a random part of the other
  // half, never under 15 s. Attempt 0 always gives 15 s, attempt 1 gives 15–30 s, and attempt 2
  // gives 30–60 s.
  int64_t temp = std::min(cap_ms, base_ms << attempt);
  int64_t half = temp / 2;
  int64_t wait = half + random_below(half);
  return milliseconds(std::max(wait, base_ms));
}

void Client::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

Result<Response> Client::Send(const Request& request) const {
  platform::HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  for (const auto& [name, value] : request.path_params) {
    const std::string token = "{" + name + "}";
    // Replaces every "{name}" token and resumes after the inserted text, so a value containing the
    // token is not expanded again.
    for (size_t pos = req.url.find(token); pos != std::string::npos; pos = req.url.find(token, pos)) {
      std::string escaped = EscapePathSegment(value);
      req.url.replace(pos, token.size(), escaped);
      pos += escaped.size();
    }
  }
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.insert(req.headers.end(), headers_.begin(), headers_.end());
  if (request.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *request.json_body;
  }
  // ConfigureMTLSClient is where identity_ gets its loaded pair; ConfigureBaseClient returns a
  // default Client.
  req.client_identity = identity_;
  req.max_body_bytes = kMaxReplyBytes;

  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reply = platform::PerformHttp(req);
    if (reply && reply->body_over_limit) {
      // A reply all the same: asking again would only fetch it again.
      std::string method = req.method;  // "GET" -> "Get", as transport failures name it
      for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(method[i]));
      return Fail(method + " \"" + req.url + "\": reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    if (reply) return Response{reply->status, std::move(reply->body), reply->Header("Content-Type")};
    // Only transport failures get here; any HTTP status, error statuses included, is returned as a
    // Response without a retry.
    last = reply.error();
    SleepFor(RetryWait(attempt, RandomBelow));
  }
  return std::unexpected(last);
}

bool Client::IsXml(const std::string& content_type) { return ContainsFolded(content_type, "xml"); }

bool Client::ShouldDecode(const Response& r) {
  // Decodes only 2xx replies other than 204 whose content type mentions json or xml in any case,
  // e.g. "Application/JSON; charset=utf-8".
  if (r.status < 200 || r.status > 299 || r.status == 204) return false;
  return ContainsFolded(r.content_type, "json") || IsXml(r.content_type);
}

Client ConfigureBaseClient() { return Client{}; }

MtlsClientResult ConfigureMTLSClient() {
  auto pair = LoadKeyPair(core::kAgentCertFile, core::kAgentKeyFile);
  // On a missing or mismatched pair the caller still gets a base client, alongside the error.
  if (!pair) return MtlsClientResult{ConfigureBaseClient(), pair.error()};
  Client client;
  client.identity_ = std::move(*pair);
  return MtlsClientResult{std::move(client), std::nullopt};
}

// Reads the base URL on every call, so settings replaced before the run are used.
std::string ApiUrl(std::string_view path) { return core::GetSettings().api_base_url + std::string(path); }

}  // namespace orvak::http
