#pragma once

// A loopback HTTPS server that misbehaves on purpose: for requests to one path it answers
// with a fault (a stall, a reset, a drip, a huge or broken reply, a bad certificate...);
// other paths get the replies published on it. Built on raw TLS sockets so that it can
// break a reply anywhere. Stops cleanly when destroyed, ending every stall.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace orvak::testing {

enum class Fault {
  kNone,              // the published reply
  kRefused,           // nothing listens on the port
  kResetMidBody,      // half the body, then a TCP reset
  kStallBeforeHead,   // the request is read, nothing is sent
  kStallMidBody,      // the head and half the body, then nothing
  kSlowDrip,          // the head, then the body one byte every 300 ms
  kTruncated,         // half the body announced by Content-Length, then a clean close
  kHtmlPage,          // 200 text/html: a proxy's or portal's page
  kNoContent,         // 204
  kMultipleChoices,   // 300 with a JSON body
  kRedirectLoop,      // 302 to the same URL, for ever
  kHuge,              // 200 application/json, 100 MB
  kUnknownCa,         // server certificate from a CA the machine does not trust
  kExpiredCertificate,
  kInvalidJson,       // 200 application/json that does not parse
  kDeepJson,          // 200 application/json nested 100,000 levels
};

std::string FaultName(Fault fault);

struct Published {
  std::string content_type = "application/json";
  std::string body;
  int status = 200;
};

class FaultServer {
 public:
  // `trusted` issues the server's certificate for `host` (unless the fault asks for another).
  FaultServer(const TestCa& trusted, std::string host, Fault fault, std::string fault_path);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "https://HOST:PORT".
  std::string BaseUrl() const;
  void Publish(const std::string& path, Published reply);
  // Requests that reached the faulty path.
  size_t FaultRequests() const { return fault_requests_; }

 private:
  void Serve();
  void Handle(int fd);
  bool Stopping();
  void WaitUntilStopped();

  std::string host_;
  Fault fault_;
  std::string fault_path_;
  int port_ = 0;
  int listen_fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::map<std::string, Published> published_;
  std::atomic<size_t> fault_requests_{0};
};

}  // namespace orvak::testing
