#pragma once

// A loopback HTTPS server for tests: runs on its own threads, records every request and
// answers from replies that the test scripts per path. Stops cleanly when destroyed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace orvak::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // path and query as sent, undecoded
  std::string query;   // after "?", undecoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_common_name;  // of the certificate the client presented; empty when none

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // held back this long; cut short when the server stops
  bool drop_connection = false;        // close the connection without any reply
  bool chunked = false;                // chunked transfer coding: no Content-Length
  bool cut_off = false;                // with chunked: the connection ends after the body, unfinished
};

struct TlsServerOptions {
  std::string certificate_chain_pem;  // leaf first
  std::string private_key_pem;
  // When set, clients are asked for a certificate, which must chain to one of these.
  std::string client_ca_pem;
  bool client_certificate_optional = false;  // with client_ca_pem: accept clients without one
  int port = 0;                              // 0: an ephemeral port
};

class TlsServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "https://HOST:PORT".
  std::string Url(std::string_view host = "127.0.0.1") const;

  // The same reply to every request for `path` (any method).
  void SetReply(const std::string& path, Reply reply);
  // One reply per request for `path`, in order; the last one repeats.
  void SetReplies(const std::string& path, std::vector<Reply> replies);
  void SetHandler(const std::string& path, Handler handler);
  // Paths without a reply of their own; 404 otherwise.
  void SetDefaultHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // Waits until `count` requests have arrived, at most `limit`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;
  // Replies handed back to the server so far (dropped connections included).
  size_t RepliesDone() const;
  // Ends every delay, now and later.
  void ReleaseDelays();

 private:
  struct Script {
    std::deque<Reply> replies;
    Handler handler;
  };
  Reply Answer(const RecordedRequest& request);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  Handler default_handler_;
  std::vector<RecordedRequest> requests_;
  size_t replies_done_ = 0;
  bool released_ = false;
};

}  // namespace orvak::testing
