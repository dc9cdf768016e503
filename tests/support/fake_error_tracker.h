#pragma once

// The error-tracking service's envelope endpoint on a loopback TLS server. Every envelope
// is taken apart (header line, item header, event) and kept; envelopes without the
// project's key are answered 401, those that do not parse 400, and their faults kept.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak::testing {

struct ReceivedEvent {
  json::Value envelope_header;
  json::Value item_header;
  json::Value event;
  RecordedRequest request;  // as it arrived, with its headers

  // The event's message: `logentry.formatted`.
  std::string Message() const;
};

class FakeErrorTracker {
 public:
  static constexpr char kPublicKey[] = "0123456789abcdef0123456789abcdef";
  static constexpr char kProjectId[] = "42";

  // Serves a certificate from `ca` for errors.orvak.test, localhost and 127.0.0.1.
  explicit FakeErrorTracker(const TestCa& ca, int port = 0);

  // "https://KEY@HOST:PORT/42".
  std::string Dsn(std::string_view host = "errors.orvak.test") const;
  // "/api/42/envelope/".
  static std::string EnvelopePath();

  std::vector<ReceivedEvent> Events() const;
  std::vector<std::string> Faults() const;
  bool WaitForEvents(size_t count, std::chrono::milliseconds limit) const;

  // How envelopes are answered (status, delay, headers, ...); the body is the event id when
  // left empty. With `then`, only the next envelope gets `reply` and the later ones `then`.
  void SetReply(Reply reply, std::optional<Reply> then = std::nullopt);

  TlsServer& server() { return server_; }

 private:
  Reply Receive(const RecordedRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedEvent> events_;
  std::vector<std::string> faults_;
  Reply reply_;
  std::optional<Reply> then_;
  TlsServer server_;  // last: stopped before the members its handler uses go away
};

}  // namespace orvak::testing
