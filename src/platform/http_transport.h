#pragma once

// One HTTP exchange over the machine's network: host names are resolved through the
// machine's hosts file first, and server certificates are always verified against the
// machine's trusted roots. Retries, User-Agent and status rules belong to the callers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

// A client certificate handed over from memory (PEM).
struct ClientIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct HttpResponse;

// A transfer that moves fewer than `bytes_per_second` on average over `period` (waiting for
// the reply included) is aborted, so a stalled server or a half-open connection cannot hold
// a run for ever; large files at any useful speed are not affected.
struct StallLimit {
  long bytes_per_second = 16;
  std::chrono::seconds period{60};
};
// The limit of every transfer.
StallLimit CurrentStallLimit();
// Replaces the limit of every transfer and returns the previous one. Tests shorten it.
StallLimit SetStallLimitForTesting(StallLimit limit);

struct HttpRequest {
  std::string method = "GET";  // "HEAD" sends no body and reads none
  std::string url;             // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<ClientIdentity> client_identity;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit
  bool follow_redirects = true;
  int max_redirects = 10;
  bool close_connection = true;  // ask the server to close after the reply
  // A reply body longer than this is not kept: the transfer stops and the response comes
  // back with body_over_limit set. 0: no limit. Bodies streamed to body_sink are not counted.
  size_t max_body_bytes = 0;
  // When set, the body is streamed here instead of kept in HttpResponse::body; returning
  // false aborts the transfer.
  std::function<bool(std::string_view chunk)> body_sink;
  // When set, called once with the final response's status and headers (no body yet),
  // before any of its body reaches body_sink; also when the body is empty. A transfer
  // that fails after this call broke off while the body was being read.
  std::function<void(const HttpResponse& head)> on_head;
};

struct HttpResponse {
  long status = 0;
  std::string status_line;  // e.g. "HTTP/1.1 404 Not Found" (of the final response)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  bool body_over_limit = false;  // the body passed max_body_bytes; `body` holds none of it

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Whether a request can be made for `url`: an absolute http or https URL with a host.
MaybeError CheckRequestUrl(const std::string& url);

// Sends the request and returns the final response, whatever its status. An error means
// no response at all (connection, name, TLS or transport failure).
Result<HttpResponse> PerformHttp(const HttpRequest& request);

}  // namespace orvak::platform
