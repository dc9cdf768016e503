/*
 * Performs one HTTP call with libcurl and follows redirects itself rather than through the
 * library, so that each hop's host is looked up in the machine's hosts file and pinned through a
 * resolve entry. PerformHttp creates one easy handle and sets the per-call options once through
 * SetCommonOptions. Then, for each hop, SetHopOptions sets the target, headers, method and
 * remaining time before the transfer runs. The header and body callbacks share a Transfer that
 * points at the response, the request's sink and its head callback, and its flags are reset before
 * every hop. A redirect's body is discarded, and FollowRedirect rewrites the hop for the next URL.
 */
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/text.h"
#include "platform/files.h"
#include "platform/hosts_file.h"
#include "platform/ip_text.h"
#include "platform/paths.h"
#include "platform/tls_roots.h"

namespace orvak::platform {
namespace {

constexpr char kHostsFile[] = "C:/Windows/System32/drivers/etc/hosts";

// The static also keeps a failure, so every later call reports the same error without trying
// again.
MaybeError GlobalInit() {
  // A function-local static is initialised once, even when threads race here.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Error(std::string("initialising the HTTP library: ") + curl_easy_strerror(code));
  return std::nullopt;
}

// "GET" -> "Get": how failed requests are named in error texts.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  // Starts at 1 so the first letter keeps its case: "DELETE" becomes "Delete".
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

std::string Failure(std::string_view method, std::string_view url, std::string_view what) {
  return MethodWord(method) + " \"" + std::string(url) + "\": " + std::string(what);
}

struct Target {
  std::string host;  // as curl normalised it; IPv6 literals in brackets
  std::string port;
};

// Rejects what curl's URL parser refuses and any scheme it reads other than http or https. The
// port is filled with the scheme's default (for example "443" for https), so a resolve entry can
// be written for it.
Result<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string s = scheme;
    curl_free(scheme);
    if (s != "http" && s != "https") return Fail("unsupported protocol scheme \"" + s + "\"");
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return Fail("no host in request URL");
  Target t{host, ""};
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    t.port = port;
    curl_free(port);
  }
  return t;
}

bool IsIpLiteral(const std::string& host) {
  // A leading bracket is curl's form of an IPv6 literal, which ParseIp rejects because '[' is not
  // a hex digit.
  if (!host.empty() && host.front() == '[') return true;
  return ParseIp(host).has_value();
}

// The resolve entry "host:port:addr[,addr...]" from the machine's hosts file; empty when
// the file does not name the host, so the real resolver answers.
std::string HostsFileEntry(const Target& t) {
  // A literal needs no lookup, and without a port no resolve entry can be written. A file that
  // cannot be read counts as naming nothing.
  if (t.port.empty() || IsIpLiteral(t.host)) return "";
  auto text = ReadFile(MapPath(kHostsFile));
  if (!text) return "";
  auto addresses = HostsFileAddresses(*text, t.host);
  std::string entry;
  for (const auto& a : addresses) {
    auto ip = ParseIp(a);
    if (!ip) continue;  // not an address
    entry += entry.empty() ? "" : ",";
    entry += ip->v6 ? "[" + a + "]" : a;
  }
  if (entry.empty()) return "";
  return t.host + ":" + t.port + ":" + entry;
}

// Owns a curl string list. Append keeps the old list when allocation fails, so the list stays
// valid and is still freed.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void Clear() {
    curl_slist_free_all(list);
    list = nullptr;
  }
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Shared by OnHeader and OnBody through the handle's user pointers. Its pointers refer to
// PerformHttp's locals and the request, which outlive every transfer.
struct Transfer {
  HttpResponse* response = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<void(const HttpResponse&)>* on_head = nullptr;
  bool follow_redirects = false;
  bool body_started = false;
  bool head_told = false;
  bool sink_stopped = false;
  size_t max_body = 0;
  ServerVerification verification;  // the chain engine's, where the machine has one

  // A redirect that will be followed: its body is nobody's business.
  bool Discarding() const {
    // Status alone is not enough: a redirect without Location is final and keeps its body. The
    // headers read here were collected by OnHeader before any body arrived.
    return follow_redirects && IsRedirect(response->status) && !response->Header("Location").empty();
  }

  void TellHead() {
    if (head_told) return;
    head_told = true;
    // head_told limits the callback to one call per hop, although both OnBody and PerformHttp call
    // TellHead.
    if (on_head != nullptr && *on_head) (*on_head)(*response);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // The status is read from the text after the first space, e.g. 404 from "HTTP/1.1 404 Not
  // Found"; PerformHttp later overwrites it with curl's own code.
  if (line.starts_with("HTTP/")) {
    // Each response (interim or final) starts over.
    t->response->status_line = TrimSpace(line);
    t->response->headers.clear();
    t->response->status = 0;
    size_t sp = t->response->status_line.find(' ');
    if (sp != std::string::npos) t->response->status = std::atol(t->response->status_line.c_str() + sp + 1);
    return n;
  }
  if (t->body_started) return n;  // trailers
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the head, are ignored.
  if (colon == std::string_view::npos) return n;
  t->response->headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->body_started = true;
  if (t->Discarding()) return n;
  t->TellHead();
  if (t->sink != nullptr && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_stopped = true;
      // CURL_WRITEFUNC_ERROR makes curl_easy_perform fail; sink_stopped lets PerformHttp tell this
      // apart from a network failure.
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Written as a subtraction so the test cannot overflow, since the kept body never exceeds
  // max_body. For example, with a limit of 100 and 90 bytes kept, a 20-byte chunk fails because 20
  // > 10.
  if (t->max_body != 0 && n > t->max_body - t->response->body.size()) {
    t->response->body_over_limit = true;
    t->response->body.clear();
    // The partial body is dropped entirely, as body_over_limit promises.
    t->response->body.shrink_to_fit();
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->body.append(data, n);
  return n;
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  // The record is the Transfer's own, so after a failed perform PerformHttp can append any failure
  // text left in it.
  UseSystemChainEngine(ssl_ctx, static_cast<ServerVerification*>(user));
  return CURLE_OK;
}

// Options that hold for every hop of one call.
MaybeError SetCommonOptions(CURL* curl, const HttpRequest& request, char* error_buffer, Transfer* transfer) {
  CURLcode rc = CURLE_OK;
  // Stops at the first failing option and keeps its code, so a single error is reported and later
  // options are skipped.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // With neither a chain engine nor a PEM file, the library's default roots stay in place.
  const TlsRoots roots = MachineTlsRoots();
  if (roots.system_chain_engine) {
    // No roots for the TLS library: the engine, not its store, judges the chain.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, &transfer->verification);
  } else if (!roots.pem_file.empty()) {
    // The machine's own root store replaces the host's, not adds to it.
    const std::string file = roots.pem_file.string();
    set(CURLOPT_CAINFO, file.c_str());
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (request.client_identity) {
    // CURL_BLOB_COPY makes curl keep its own copy, so these locals may end with the function.
    curl_blob cert{const_cast<char*>(request.client_identity->certificate_chain_pem.data()),
                   request.client_identity->certificate_chain_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(request.client_identity->private_key_pem.data()),
                  request.client_identity->private_key_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The library's connect limit covers the TLS handshake too, so it gets both budgets.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((request.connect_timeout + request.tls_handshake_timeout).count()));
  // Read once per call, so a limit changed during a transfer applies from the next call on.
  const StallLimit stall = CurrentStallLimit();
  set(CURLOPT_LOW_SPEED_LIMIT, stall.bytes_per_second);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.period.count()));
  // Probes notice a peer that vanished without closing the connection.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 60L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_FORBID_REUSE, request.close_connection ? 1L : 0L);
  // HTTP/2 over TLS where the library has it (a build without nghttp2 refuses the option).
  if (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  set(CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory, for this call only
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each target goes through the hosts file
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, transfer);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, transfer);
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  return std::nullopt;
}

// What changes from one hop of a call to the next.
struct Hop {
  // Starts as a copy of the request and is rewritten by FollowRedirect. target must match url,
  // because the resolve entry and the credential check both rely on it.
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Target target;
};

// Options of one hop: its target, headers, method and body, and the time left of the call.
MaybeError SetHopOptions(CURL* c, const Hop& hop, bool close_connection,
                         std::optional<std::chrono::milliseconds> time_left, SList& resolve, SList& header_list) {
  bool listed = true;
  // Both lists are rebuilt on every hop and then handed to the handle again, so the handle never
  // keeps a freed list past this call.
  resolve.Clear();
  if (std::string entry = HostsFileEntry(hop.target); !entry.empty()) listed = resolve.Append(entry);
  header_list.Clear();
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is how an empty value is sent; "Name:" would remove the header.
    listed = listed && header_list.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Added only when the caller sent no Connection header of its own.
  if (close_connection && !HasHeader(hop.headers, "Connection")) listed = listed && header_list.Append("Connection: close");
  // An empty "Expect:" removes curl's Expect: 100-continue, so a body is sent without waiting for
  // the server's go-ahead.
  listed = listed && header_list.Append("Expect:");
  const std::string& method = hop.method;
  // DELETE carries a body only when one is given; GET and HEAD never send one.
  bool has_body = method != "GET" && method != "HEAD" && (method != "DELETE" || !hop.body.empty());
  // A valueless "Content-Type:" stops curl from adding its form-encoded default for POSTFIELDS.
  if (has_body && !HasHeader(hop.headers, "Content-Type")) listed = listed && header_list.Append("Content-Type:");
  if (!listed) return Error("out of memory for the request's headers");

  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_RESOLVE, resolve.list);
  set(CURLOPT_HTTPHEADER, header_list.list);
  set(CURLOPT_NOBODY, 0L);
  set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  set(CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    set(CURLOPT_POSTFIELDS, hop.body.data());
    // POSTFIELDS alone already makes a POST; other methods with a body, such as PUT, are named
    // explicitly.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set only when the call has a total limit, and then to the time that remains, which shrinks
  // with each hop.
  if (time_left) set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  return std::nullopt;
}

// Turns `hop` into the redirect's follow-up to `next_url`.
MaybeError FollowRedirect(Hop& hop, long status, std::string next_url) {
  auto next_target = ParseTarget(next_url);
  if (!next_target) return Error(Failure(hop.method, next_url, next_target.error().text()));
  if (status == 301 || status == 302 || status == 303) {
    // As browsers do: the follow-up is a GET without body (a HEAD stays a HEAD).
    if (hop.method != "HEAD") hop.method = "GET";
    hop.body.clear();
    std::erase_if(hop.headers, [](const auto& h) {
      return EqualFoldAscii(h.first, "Content-Type") || EqualFoldAscii(h.first, "Content-Length");
    });
  }
  // Hosts are compared without regard to case; a change of port or scheme alone keeps the headers.
  if (!EqualFoldAscii(next_target->host, hop.target.host)) {
    // Credentials meant for one host are not handed to another.
    std::erase_if(hop.headers, [](const auto& h) {
      return EqualFoldAscii(h.first, "Authorization") || EqualFoldAscii(h.first, "Cookie");
    });
  }
  hop.url = std::move(next_url);
  hop.target = std::move(*next_target);
  return std::nullopt;
}

}  // namespace

MaybeError CheckRequestUrl(const std::string& url) {
  auto target = ParseTarget(url);
  if (!target) return Error("parse \"" + url + "\": " + target.error().text());
  return std::nullopt;
}

Result<HttpResponse> PerformHttp(const HttpRequest& request) {
  // An empty method is taken as GET.
  Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.body, request.headers, {}};
  if (auto err = GlobalInit()) return Fail(Failure(hop.method, hop.url, err->text()));

  // Everything the handle points at is declared before it, so it outlives the handle.
  char error_buffer[CURL_ERROR_SIZE] = "";
  HttpResponse response;
  Transfer transfer;
  SList resolve;
  SList header_list;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Failure(hop.method, hop.url, "cannot create a transfer"));
  transfer.response = &response;
  transfer.sink = &request.body_sink;
  transfer.on_head = &request.on_head;
  transfer.follow_redirects = request.follow_redirects;
  transfer.max_body = request.max_body_bytes;
  if (auto err = SetCommonOptions(curl.get(), request, error_buffer, &transfer)) {
    return Fail(Failure(hop.method, hop.url, err->text()));
  }

  // Computed even without a total limit, but read only when total_timeout is positive.
  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
  auto target = ParseTarget(hop.url);
  if (!target) return Fail(Failure(hop.method, hop.url, target.error().text()));
  hop.target = std::move(*target);

  for (int redirects = 0;; ++redirects) {
    CURL* c = curl.get();
    std::optional<std::chrono::milliseconds> time_left;
    if (request.total_timeout.count() > 0) {
      time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (time_left->count() <= 0) return Fail(Failure(hop.method, hop.url, "time-out reached before the request was sent"));
    }
    if (auto err = SetHopOptions(c, hop, request.close_connection, time_left, resolve, header_list)) {
      return Fail(Failure(hop.method, hop.url, err->text()));
    }

    // Everything the previous hop left in the response and the transfer is reset, so a redirect's
    // headers never reach the final response.
    response = HttpResponse{};
    transfer.body_started = false;
    transfer.sink_stopped = false;
    transfer.head_told = false;
    transfer.verification = ServerVerification{.host = hop.target.host, .failure = ""};
    error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(c);
    // A body over the limit still means the server answered, so the response is returned with its
    // status and headers instead of an error.
    if (rc != CURLE_OK && response.body_over_limit) return response;  // a reply, though unread
    if (rc != CURLE_OK) {
      if (transfer.sink_stopped) return Fail(Failure(hop.method, hop.url, "transfer stopped by the receiver"));
      // curl's detailed error buffer is preferred over the generic text of the code.
      std::string text = error_buffer[0] != '\0' ? TrimSpace(error_buffer) : curl_easy_strerror(rc);
      if (!transfer.verification.failure.empty()) text += ": " + transfer.verification.failure;
      return Fail(Failure(hop.method, hop.url, text));
    }
    long status = 0;
    // curl's code replaces the one OnHeader parsed from the status line.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;

    char* next = nullptr;
    // If any of these tests fails, this hop's response is the final one. With FOLLOWLOCATION off,
    // curl still reports the absolute URL that Location points to.
    if (!request.follow_redirects || !IsRedirect(status) || response.Header("Location").empty() ||
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
      transfer.TellHead();  // a final response without body
      return response;
    }
    // With max_redirects 10, the eleventh redirect response fails; with 0, the first redirect
    // fails when following is on.
    if (redirects >= request.max_redirects) {
      return Fail(Failure(hop.method, hop.url, "stopped after " + std::to_string(request.max_redirects) + " redirects"));
    }
    // FollowRedirect's error already names the method and the new URL, so it is returned as it is.
    if (auto err = FollowRedirect(hop, status, next)) return std::unexpected(*err);
  }
}

}  // namespace orvak::platform
