/*
 * Runs a TLS HTTP/1.1 server on loopback that serves published replies and misbehaves in one
 * chosen Fault way, on one path or on all paths. The constructor binds a free port and issues a
 * certificate, either from the trusted CA, from an unknown CA or with expired dates. It then
 * starts an acceptor thread, and Serve starts one worker per connection running Handle. mu_ guards
 * published_, open_fds_, workers_ and stopping_. The destructor sets stopping_, shuts the open
 * sockets and wakes cv_ so stalled workers end, then joins every thread. Every reply closes its
 * connection.
 */
#include "tests/support/fault_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace orvak::testing {
namespace {

// The first PEM certificate in chain_pem becomes the leaf and the rest become its chain. The loop
// ends on a failed read at the end of the data, which leaves an error queued, so that error is
// cleared.
SSL_CTX* MakeContext(const IssuedCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cbio = BIO_new_mem_buf(cert.chain_pem.data(), static_cast<int>(cert.chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, extra);
  ERR_clear_error();
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(kbio);
  // Client certificates are asked for (mutual-TLS exchanges offer one) and not checked.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Resumed sessions (the redirect hops) need a context once peers are verified.
  static const unsigned char kContext[] = "fault-server";
  // sizeof counts the terminating NUL, so the minus one passes the 12 visible bytes.
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  return ctx;
}

bool SendAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // Each SSL_write is capped at 65536 bytes. A closed peer gives n <= 0, not SIGPIPE, so callers
    // can stop early.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Head(404, "Status", "", 8) gives a status line, "Content-Length: 8", "Connection: close" and the
// blank line, with no Content-Type. A 204 status gets no length. Lines in extra must end in CR LF
// themselves.
std::string Head(int status, std::string_view reason, std::string_view content_type, size_t length,
                 std::string_view extra = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  if (status != 204) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += std::string(extra) + "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::string FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kRefused: return "refused connection";
    case Fault::kResetMidBody: return "reset mid-body";
    case Fault::kStallBeforeHead: return "stall before the body";
    case Fault::kStallMidBody: return "stall during the body";
    case Fault::kSlowDrip: return "slow drip";
    case Fault::kTruncated: return "truncated body";
    case Fault::kHtmlPage: return "proxy HTML page, 200";
    case Fault::kNoContent: return "204";
    case Fault::kMultipleChoices: return "300";
    case Fault::kRedirectLoop: return "redirect loop";
    case Fault::kHuge: return "100 MB reply";
    case Fault::kUnknownCa: return "server certificate from an unknown CA";
    case Fault::kExpiredCertificate: return "expired server certificate";
    case Fault::kInvalidJson: return "invalid JSON";
    case Fault::kDeepJson: return "deeply nested JSON";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

FaultServer::FaultServer(const TestCa& trusted, std::string host, Fault fault, std::string fault_path)
    : host_(std::move(host)), fault_(fault), fault_path_(std::move(fault_path)) {
  // A client that gives up closes the connection under a write: an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so bind takes a free port, which getsockname then reads back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("fault server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // No certificate, context or acceptor is made here, so the destructor finds no thread to join
  // and no context to free.
  if (fault_ == Fault::kRefused) {
    // The port was ours a moment ago and nobody listens on it now.
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  CertRequest request{.common_name = host_, .dns_names = {host_}, .usage = CertUsage::kServer};
  IssuedCert cert;
  if (fault_ == Fault::kUnknownCa) {
    cert = TestCa("Unknown CA").Issue(request);
  } else {
    if (fault_ == Fault::kExpiredCertificate) {
      // The validity window ended a day ago, so any handshake that checks dates fails.
      request.not_before = std::chrono::system_clock::now() - std::chrono::days(30);
      request.not_after = std::chrono::system_clock::now() - std::chrono::days(1);
    }
    cert = trusted.Issue(request);
  }
  ctx_ = MakeContext(cert);
  ::listen(listen_fd_, 64);
  // The acceptor starts last, once ctx_ and the listening socket are ready for Handle.
  acceptor_ = std::thread([this] { Serve(); });
}

// Shutting the open sockets under the lock makes blocked reads and writes in workers fail. The
// notify wakes the stall and drip waits. The acceptor is joined before the workers because it is
// the only thread that adds to workers_.
FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FaultServer::BaseUrl() const { return "https://" + host_ + ":" + std::to_string(port_); }

void FaultServer::Publish(const std::string& path, Published reply) {
  std::lock_guard lock(mu_);
  published_[path] = std::move(reply);
}

bool FaultServer::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void FaultServer::WaitUntilStopped() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_; });
}

void FaultServer::Serve() {
  while (true) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms poll timeout bounds how long the acceptor takes to notice stopping_.
    int ready = ::poll(&p, 1, 100);
    if (Stopping()) return;
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ may have been set after the check above. Closing here keeps a late connection out
    // of open_fds_ once the destructor has shut them.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void FaultServer::Handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A reset sets SO_LINGER to zero, so close sends RST instead of a TLS close_notify. Either way
  // the fd leaves open_fds_ under the lock before it is closed.
  auto finish = [&](bool reset) {
    if (reset) {
      linger l{1, 0};  // close with a reset instead of an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  // A failed handshake, such as a client rejecting the certificate, ends without any reply.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return finish(false);
  }
  // The request head, then a body of Content-Length bytes.
  std::string request;
  char buf[16384];
  size_t head_end = std::string::npos;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish(false);
    request.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  // Only these two header spellings are found, and a missing header means no body. The find is not
  // limited to the start of a line.
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    if (size_t at = request.find(key); at != std::string::npos && at < head_end) {
      length = std::stoul(request.substr(at + key.size()));
    }
  }
  while (request.size() < head_end + 4 + length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish(false);
    request.append(buf, static_cast<size_t>(n));
  }
  const bool head_only = request.starts_with("HEAD ");
  // For "GET /a?x=1 HTTP/1.1" the target is "/a?x=1" and the path is "/a".
  const size_t path_start = request.find(' ') + 1;
  std::string target = request.substr(path_start, request.find(' ', path_start) - path_start);
  std::string path = target.substr(0, target.find('?'));

  Published reply{.body = "not here", .status = 404};
  {
    std::lock_guard lock(mu_);
    if (auto it = published_.find(path); it != published_.end()) reply = it->second;
  }
  // Certificate faults act during the handshake, so their requests are served normally. An empty
  // fault_path_ makes every path faulty.
  const bool faulty = fault_ != Fault::kUnknownCa && fault_ != Fault::kExpiredCertificate &&
                      (fault_path_.empty() || path == fault_path_);
  if (!faulty || fault_ == Fault::kNone) {
    std::string head = Head(reply.status, reply.status == 200 ? "OK" : "Status", reply.content_type, reply.body.size());
    SendAll(ssl, head) && (head_only || SendAll(ssl, reply.body));
    return finish(false);
  }
  ++fault_requests_;
  // The faulty reply announces a body of this many bytes.
  const std::string body(4096, 'x');
  auto announce = [&](std::string_view content_type = "application/json") {
    return SendAll(ssl, Head(200, "OK", content_type, body.size()));
  };
  switch (fault_) {
    case Fault::kResetMidBody:
      if (announce() && !head_only) SendAll(ssl, body.substr(0, body.size() / 2));
      return finish(true);
    case Fault::kStallBeforeHead:
      // Nothing is sent until the destructor sets stopping_, then the connection is reset.
      WaitUntilStopped();
      return finish(true);
    case Fault::kStallMidBody:
      if (announce() && !head_only) SendAll(ssl, body.substr(0, body.size() / 2));
      if (!head_only) WaitUntilStopped();
      // A HEAD request gets the head and an orderly close, because it expects no body.
      return finish(head_only ? false : true);
    case Fault::kSlowDrip:
      if (announce() && !head_only) {
        for (char c : body) {
          if (!SendAll(ssl, std::string_view(&c, 1))) break;
          std::unique_lock lock(mu_);
          // One byte every 300 ms would take about 20 minutes for 4096 bytes. The wait returns
          // true on stopping_, which ends the drip.
          if (cv_.wait_for(lock, std::chrono::milliseconds(300), [this] { return stopping_; })) break;
        }
      }
      return finish(true);
    case Fault::kTruncated:
      // An orderly close after half the body lets the client see the end of the stream short of
      // Content-Length, not a reset.
      if (announce() && !head_only) SendAll(ssl, body.substr(0, body.size() / 2));
      return finish(false);
    case Fault::kHtmlPage: {
      const std::string page = "<html><body><h1>Proxy login</h1></body></html>";
      SendAll(ssl, Head(200, "OK", "text/html", page.size())) && (head_only || SendAll(ssl, page));
      return finish(false);
    }
    case Fault::kNoContent:
      SendAll(ssl, Head(204, "No Content", "", 0));
      return finish(false);
    case Fault::kMultipleChoices: {
      const std::string choices = R"({"choices":["a","b"]})";
      SendAll(ssl, Head(300, "Multiple Choices", "application/json", choices.size())) &&
          (head_only || SendAll(ssl, choices));
      return finish(false);
    }
    case Fault::kRedirectLoop:
      // Location points to the same URL, so a client following redirects loops until its own
      // limit.
      SendAll(ssl, Head(302, "Found", "text/plain", 0, "Location: " + BaseUrl() + target + "\r\n"));
      return finish(false);
    case Fault::kHuge: {
      // The body is 104857600 bytes in 100 chunks of 1 MiB. It opens with '[' and is otherwise
      // spaces, never closed, and sending stops once stopping_ is set.
      const size_t total = size_t{100} << 20;
      if (SendAll(ssl, Head(200, "OK", "application/json", total)) && !head_only) {
        std::string chunk(1 << 20, ' ');
        chunk.front() = '[';
        for (size_t sent = 0; sent < total && !Stopping(); sent += chunk.size()) {
          if (!SendAll(ssl, chunk)) break;
          chunk.front() = ' ';
        }
      }
      return finish(false);
    }
    case Fault::kInvalidJson: {
      const std::string broken = R"({"enabled": tru)";
      SendAll(ssl, Head(200, "OK", "application/json", broken.size())) && (head_only || SendAll(ssl, broken));
      return finish(false);
    }
    case Fault::kDeepJson: {
      // The array is nested 100000 levels deep, and the body is 5 + 200000 + 7 = 200012 bytes.
      const std::string deep = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"b\":1}";
      SendAll(ssl, Head(200, "OK", "application/json", deep.size())) && (head_only || SendAll(ssl, deep));
      return finish(false);
    }
    default:
      return finish(false);
  }
}

}  // namespace orvak::testing
