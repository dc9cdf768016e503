#pragma once

// The backend HTTP clients: a fresh client per exchange, the User-Agent on every request,
// at most three attempts for requests that got no response, JSON bodies, and the rule for
// decoding result records.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/http_transport.h"

namespace orvak::http {

// "OrvakAgent v/<version>; <tool chain> v/<tool-chain version>; (windows,amd64)"
std::string UserAgent();

// Percent-escapes `value` as one path segment.
std::string EscapePathSegment(std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute; "{name}" is replaced by the escaped path parameter
  std::map<std::string, std::string> path_params;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
};

// How long to wait after failed attempt `attempt` (0, 1, 2): 15 s; 15 to 30 s; 30 to 60 s.
// `random_below` returns a value in [0, bound).
std::chrono::milliseconds RetryWait(int attempt, const std::function<int64_t(int64_t bound)>& random_below);

class Client {
 public:
  static constexpr int kAttempts = 3;
  // No reply of the backend comes near this; a longer one is refused, not kept.
  static constexpr size_t kMaxReplyBytes = 16u << 20;

  void AddHeader(std::string name, std::string value);
  bool presents_certificate() const { return identity_.has_value(); }

  // Sends the request; a request without any response is tried again (three attempts in
  // all, each followed by its wait) and then fails with the last transport error.
  Result<Response> Send(const Request& request) const;

  // Sends and decodes the reply into `record` when the status is 2xx but not 204 and the
  // Content-Type is JSON (or XML); otherwise `record` keeps its values. A body that fails to
  // decode fails the request (not retried). `decoded` tells whether decoding happened.
  template <typename T>
  Result<Response> Send(const Request& request, T& record, bool* decoded = nullptr) const {
    auto response = Send(request);
    if (!response) return response;
    if (decoded) *decoded = false;
    if (!ShouldDecode(*response)) return response;
    if (IsXml(response->content_type)) return Fail("cannot decode an XML reply into a JSON record");
    auto parsed = json::Parse(response->body);
    if (!parsed) return std::unexpected(parsed.error());
    T fresh = record;
    if constexpr (std::is_same_v<T, json::Value>) {
      fresh = *parsed;
    } else {
      if (auto err = json::DecodeValue(*parsed, fresh)) return std::unexpected(*err);
    }
    record = std::move(fresh);
    if (decoded) *decoded = true;
    return response;
  }

 private:
  friend Client ConfigureBaseClient();
  friend struct MtlsClientResult ConfigureMTLSClient();

  static bool ShouldDecode(const Response& r);
  static bool IsXml(const std::string& content_type);

  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<platform::ClientIdentity> identity_;
};

// The plain client. Cannot fail.
Client ConfigureBaseClient();

struct MtlsClientResult {
  Client client;
  MaybeError error;  // set when the pair could not be loaded: `client` is then the plain one
};

// Whether the first certificate of `chain_pem` and the private key `key_pem` form a pair. An
// encrypted key is an error (no pass phrase is asked for).
MaybeError CheckClientPair(std::string_view chain_pem, std::string_view key_pem);

// The mutual-TLS client with "agent.pem"/"agent.key", loaded and checked on every call.
MtlsClientResult ConfigureMTLSClient();

// The backend endpoint: API base URL + path.
std::string ApiUrl(std::string_view path);

}  // namespace orvak::http
