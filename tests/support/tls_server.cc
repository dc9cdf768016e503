#include "tests/support/tls_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/socket_for_testing.h"

namespace orvak::testing {
namespace {

// Reads every certificate in the text, in order, stopping at the first one that will not parse.
// The caller owns each X509 returned and must free it.
std::vector<X509*> ReadCertificates(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return out;
}

// The first certificate becomes the leaf and the rest are sent as its chain. The key must match
// the leaf. Returning false makes the server invalid, which the constructor turns into an
// exception.
bool SetUpContext(SSL_CTX& ctx, const TlsServerOptions& options) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  auto certs = ReadCertificates(options.certificate_chain_pem);
  bool ok = !certs.empty() && SSL_CTX_use_certificate(&ctx, certs[0]) == 1;
  for (size_t i = 1; ok && i < certs.size(); ++i) ok = SSL_CTX_add1_chain_cert(&ctx, certs[i]) == 1;
  for (X509* c : certs) X509_free(c);
  if (!ok) return false;

  BIO* bio = BIO_new_mem_buf(options.private_key_pem.data(), static_cast<int>(options.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = key != nullptr && SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) return false;

  if (!options.client_ca_pem.empty()) {
    auto cas = ReadCertificates(options.client_ca_pem);
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    for (X509* ca : cas) {
      // The store and the client CA list keep their own references, so each certificate is freed
      // here. Once ok is false, the loop goes on only to free the rest.
      ok = ok && X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(&ctx, ca) == 1;
      X509_free(ca);
    }
    if (!ok || cas.empty()) return false;
    // With optional client certificates, a certificate that is offered is still verified, but a
    // client that offers none is let through.
    int mode = SSL_VERIFY_PEER | (options.client_certificate_optional ? 0 : SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    SSL_CTX_set_verify(&ctx, mode, nullptr);
  } else {
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
  }
  return true;
}

// SSL_get1_peer_certificate hands back a reference that must be freed. Only the first common name
// is read. The result is empty when there is no connection, no certificate, no common name, or a
// conversion failure.
std::string PeerCommonName(const SSL* ssl) {
  if (ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string out;
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n >= 0) {
      out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  X509_free(cert);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The characters are cast to unsigned char because tolower is undefined for negative values
  // other than EOF. The comparison folds ASCII case only.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// A linear scan that returns the first header whose name matches.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

TlsServer::TlsServer(TlsServerOptions options) {
  server_ = std::make_unique<httplib::SSLServer>([&options](SSL_CTX& ctx) { return SetUpContext(ctx, options); });
  if (!server_->is_valid()) throw std::runtime_error("test server: bad certificate, key or client CA");
  server_->set_keep_alive_timeout(1);

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    // The query is the raw text after the first '?'; it is left undecoded.
    if (size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The library adds the peer's addresses as if they were headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.client_common_name = PeerCommonName(req.ssl);
    {
      // The request is recorded before it is answered, so WaitForRequests and Requests see it even
      // while its reply is delayed or its handler is still running.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();

    Reply reply = Answer(r);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Waits at most reply.delay and ends early once released_ is set. After ReleaseDelays, the
      // predicate is already true, so later delays return at once.
      cv_.wait_for(lock, reply.delay, [this] { return released_; });
    }
    if (reply.drop_connection) {
      // The socket is shut down under the TLS session. The 500 only fills in the response object;
      // the peer never receives it.
      platform::ShutDownSocketForTesting(SSL_get_fd(req.ssl));
      res.status = 500;
    } else {
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (reply.chunked) {
        // The whole body goes out as a single chunk on the provider's first call.
        res.set_chunked_content_provider(reply.content_type,
                                         [body = reply.body, cut = reply.cut_off](size_t, httplib::DataSink& sink) {
                                           if (!body.empty()) sink.write(body.data(), body.size());
                                           if (cut) return false;  // no last chunk: the peer sees a break
                                           sink.done();
                                           return true;
                                         });
      } else {
        res.set_content(reply.body, reply.content_type);
      }
    }
    {
      // Counted once the response is set up, before httplib writes it out.
      std::lock_guard lock(mu_);
      ++replies_done_;
    }
    cv_.notify_all();
  };
  // The ".*" pattern matches every path for each of these six methods.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  if (options.port == 0) {
    // bind_to_any_port returns the chosen ephemeral port, or a negative number on failure.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("test server: cannot bind");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options.port)) {
      throw std::runtime_error("test server: cannot bind port " + std::to_string(options.port));
    }
    port_ = options.port;
  }
  thread_ = std::thread([this] {
#ifndef _WIN32
    // A peer that hangs up must not kill the test process; the worker threads inherit this.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    server_->listen_after_bind();
  });
  // Polls up to 5000 times at 1 ms, so the server has about five seconds to start.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    // stop is called before join so that listen_after_bind returns and the thread can end.
    server_->stop();
    thread_.join();
    throw std::runtime_error("test server: did not start");
  }
}

// Delays are released first, so no handler still waiting out its delay holds up the server's
// shutdown.
TlsServer::~TlsServer() {
  ReleaseDelays();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::Url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

// A single reply is a one-element script, and since the last reply repeats, it answers every
// request.
void TlsServer::SetReply(const std::string& path, Reply reply) { SetReplies(path, {std::move(reply)}); }

// Replaces any script or handler for the path. A path given an empty list gets 404, because the
// default handler serves only paths with no script.
void TlsServer::SetReplies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script{std::deque<Reply>(replies.begin(), replies.end()), nullptr};
}

void TlsServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script{{}, std::move(handler)};
}

void TlsServer::SetDefaultHandler(Handler handler) {
  std::lock_guard lock(mu_);
  default_handler_ = std::move(handler);
}

// Paths match the decoded path exactly. A handler takes precedence over replies. The front reply
// is copied and popped only while more than one remains, so the last one repeats. Example: replies
// {500, 200} answer 500 once, then 200 for every later request.
Reply TlsServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(request.path);
    if (it != scripts_.end()) {
      if (it->second.handler) {
        handler = it->second.handler;
      } else if (!it->second.replies.empty()) {
        Reply reply = it->second.replies.front();
        if (it->second.replies.size() > 1) it->second.replies.pop_front();
        return reply;
      }
    } else {
      handler = default_handler_;
    }
  }
  // The handler is copied under the lock, so a concurrent SetHandler cannot destroy it while it
  // runs.
  if (handler) return handler(request);  // outside the lock: handlers may look at the server
  return Reply{.status = 404, .body = "404 page not found"};
}

// Returns a copy taken under the lock, so the caller can read it while the server keeps adding
// requests.
std::vector<RecordedRequest> TlsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> TlsServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool TlsServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Requests to any path count. If enough have already arrived, this returns true at once; it
  // returns false on timeout.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

size_t TlsServer::RepliesDone() const {
  std::lock_guard lock(mu_);
  return replies_done_;
}

void TlsServer::ReleaseDelays() {
  {
    std::lock_guard lock(mu_);
    // released_ is never reset, so every later delay is skipped too.
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace orvak::testing
