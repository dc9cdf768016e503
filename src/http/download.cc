/*
 * Downloads a URL into a destination described by a Target, a set of three callbacks that open,
 * write and close it. DownloadInto first probes the expected size with HEAD requests, then makes
 * GET attempts. Each attempt gets a fresh Sink: the head callback records the status and opens the
 * target only for a 2xx reply, and the body callback writes chunks only once the target is open.
 * The first attempt whose head was 2xx decides the outcome, and its byte count is then compared
 * with the probe. The two public DownloadFile overloads differ only in how the target is opened
 * and closed.
 */
#include "http/download.h"

#include <charconv>
#include <functional>
#include <memory>

#include "base/text.h"
#include "core/log.h"
#include "http/client.h"
#include "platform/file_streams.h"
#include "platform/http_transport.h"

namespace orvak::http {
namespace {

// StatusText uses this only when the status line carries no reason; an unlisted code gives an
// empty view, so StatusText then prints the bare number.
std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Inclusive on both ends, so 204 and 206 replies are accepted as transfers too.
bool Is2xx(long status) { return status >= 200 && status <= 299; }

// The probe and every transfer attempt start from this, so HEAD and GET go out with identical
// headers, timeouts and redirect settings.
platform::HttpRequest MakeRequest(std::string_view method, std::string_view url) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = {{"User-Agent", UserAgent()}};
  request.connect_timeout = std::chrono::milliseconds(30'000);
  request.total_timeout = std::chrono::milliseconds(0);
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.close_connection = false;  // the User-Agent is the only header of ours
  return request;
}

// The Content-Length of a reply: -1 when absent or not a number.
int64_t ContentLength(const platform::HttpResponse& response) {
  // Trimmed so a padded value still parses; from_chars must consume the whole text, so "12abc"
  // gives -1, and "-5" parses but is refused by the sign check.
  std::string text = TrimSpace(response.Header("Content-Length"));
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

// The expected size: the first 2xx HEAD reply's Content-Length, 0 when none came. A failed
// attempt shows only as the later size mismatch, so its reason is not kept.
int64_t ProbeSize(std::string_view url) {
  // Attempts follow each other with no wait; a transport error or a non-2xx reply just moves on,
  // while a 2xx reply ends the loop even when it has no usable Content-Length.
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto response = platform::PerformHttp(MakeRequest("HEAD", url));
    if (response && Is2xx(response->status)) return ContentLength(*response);
  }
  return 0;
}

// Where the bytes of an accepted reply go.
struct Target {
  // Called from the head callback, so the path overload creates its file only when a 2xx head
  // arrives, and only for the attempt that becomes final.
  std::function<MaybeError()> open;  // once a GET got a 2xx reply
  std::function<MaybeError(std::string_view, size_t*)> write;
  std::function<MaybeError()> close;
};

// What one GET attempt did with the destination.
struct Sink {
  // Recreated for every attempt, so state from a failed earlier attempt, such as opened, never
  // carries into the next one.
  const Target* target = nullptr;
  long status = 0;
  bool head_seen = false;
  bool opened = false;
  MaybeError file_error;  // opening or writing the destination
  int64_t written = 0;
};

MaybeError DownloadInto(const Target& target, std::string_view url) {
  core::TraceScope trace("DownloadFile");
  // Checked once, before the probe, so an unusable URL returns without any network traffic.
  if (auto err = platform::CheckRequestUrl(std::string(url))) return err;

  // Measured once and shared by all GET attempts.
  const int64_t expected = ProbeSize(url);

  Error last_error;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    Sink sink;
    sink.target = &target;
    platform::HttpRequest request = MakeRequest("GET", url);
    // A non-2xx head leaves the target unopened, so an error page never touches the destination.
    request.on_head = [&sink](const platform::HttpResponse& head) {
      sink.head_seen = true;
      sink.status = head.status;
      if (!Is2xx(head.status)) return;
      sink.file_error = sink.target->open();
      sink.opened = !sink.file_error;
    };
    // Chunks of a non-2xx body are consumed and discarded. For a 2xx reply, a target that failed
    // to open or a failed write makes the sink return false, and the stored file_error later
    // decides the result.
    request.body_sink = [&sink](std::string_view chunk) {
      if (!Is2xx(sink.status)) return true;  // an error page, dropped
      if (!sink.opened) return false;
      size_t n = 0;
      sink.file_error = sink.target->write(chunk, &n);
      // Bytes reported by a failing write still count, so written reflects what actually reached
      // the destination.
      sink.written += static_cast<int64_t>(n);
      return !sink.file_error;
    };

    auto response = platform::PerformHttp(request);
    // Requiring head_seen makes a transport failure before any head a retryable attempt rather
    // than a final one.
    bool accepted = sink.head_seen && Is2xx(sink.status);
    if (!accepted) {
      // No usable reply: try again; the destination was not opened.
      if (!response) {
        // Only the last failure is kept and is returned once all attempts are used.
        last_error = response.error();
      } else {
        last_error = Error("not-2xx response during GET request to " + std::string(url) + ": " +
                           StatusText(response->status, response->status_line));
      }
      continue;
    }
    // A 2xx reply arrived: whatever happens now is final.
    if (sink.file_error) return sink.file_error;
    // file_error is checked first, so a write failure takes precedence over the transport error it
    // may have caused.
    if (!response) return response.error();  // the body broke off
    // Closing comes before the size check, so a close error wins over a mismatch. close runs only
    // after open succeeded, because a failed open leaves file_error set and returns above.
    if (auto err = target.close()) return err;
    // With a probe of 1000 bytes and 998 written, this returns kDownloadSizeMismatch even though
    // every step succeeded.
    if (sink.written != expected) return Error(kDownloadSizeMismatch);
    return std::nullopt;
  }
  // Reached only when no attempt got a 2xx head.
  return last_error;
}

}  // namespace

// "HTTP/1.1 404 Not Found" leaves "404 Not Found", which contains a space and is returned. "HTTP/2
// 200" leaves "200" with no space, so the fallback builds "200 OK". An unlisted 599 gives "599".
std::string StatusText(long status, std::string_view status_line) {
  // "HTTP/1.1 404 Not Found": everything after the protocol word.
  std::string line = TrimSpace(status_line);
  if (size_t space = line.find(' '); line.starts_with("HTTP/") && space != std::string::npos) {
    std::string rest = TrimSpace(line.substr(space + 1));
    if (rest.find(' ') != std::string::npos) return rest;
  }
  std::string out = std::to_string(status);
  std::string_view reason = ReasonPhrase(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

MaybeError DownloadFile(const std::filesystem::path& destination, std::string_view url) {
  // Owned here and outliving DownloadInto, because the by-reference lambdas use it. write runs
  // only after open has set it, since the sink refuses chunks while not opened.
  std::unique_ptr<platform::OutputFile> file;
  Target target{
      .open =
          [&]() -> MaybeError {
            auto created = platform::OutputFile::Create(destination);
            if (!created) return created.error();
            file = std::move(*created);
            return std::nullopt;
          },
      .write = [&](std::string_view chunk, size_t* n) { return file->Write(chunk, n); },
      .close = [&] { return file->Close(); },
  };
  return DownloadInto(target, url);
}

// open and close do nothing, so this code never truncates or closes the caller's handle; it stays
// open after the download.
MaybeError DownloadFile(platform::HeldFile& destination, std::string_view url) {
  // Made before the download, written only once a reply is accepted.
  Target target{
      .open = [] { return MaybeError(); },
      .write = [&](std::string_view chunk, size_t* n) { return destination.Write(chunk, n); },
      .close = [] { return MaybeError(); },
  };
  return DownloadInto(target, url);
}

}  // namespace orvak::http
