/*
 * Receives envelopes posted to the fake tracker's endpoint and splits each one into its header
 * line, item header and event. Under one mutex it stores either the parsed event or a fault text.
 * Receive runs on the server's handler and wakes waiters after every envelope. Tests read the
 * stores through Events and Faults, block on WaitForEvents until enough events arrive, and choose
 * the next replies with SetReply.
 */
#include "tests/support/fake_error_tracker.h"

namespace orvak::testing {
namespace {

// The port is passed through unchanged; 0 is the constructor's default.
TlsServerOptions ServerOptions(const TestCa& ca, int port) {
  IssuedCert cert = ca.IssueServer("errors.orvak.test");
  return TlsServerOptions{.certificate_chain_pem = cert.chain_pem, .private_key_pem = cert.key_pem, .port = port};
}

}  // namespace

FakeErrorTracker::FakeErrorTracker(const TestCa& ca, int port) : server_(ServerOptions(ca, port)) {
  server_.SetHandler(EnvelopePath(), [this](const RecordedRequest& r) { return Receive(r); });
}

std::string FakeErrorTracker::Dsn(std::string_view host) const {
  return "https://" + std::string(kPublicKey) + "@" + std::string(host) + ":" + std::to_string(server_.port()) + "/" +
         kProjectId;
}

std::string FakeErrorTracker::EnvelopePath() { return "/api/" + std::string(kProjectId) + "/envelope/"; }

Reply FakeErrorTracker::Receive(const RecordedRequest& request) {
  ReceivedEvent received;
  received.request = request;
  std::string fault;
  std::string_view body = request.body;
  size_t first = body.find('\n');
  // second ends the item header line. It stays npos when there is no first newline, so the
  // "envelope without item" branch covers a body with no newline and one with a single newline.
  size_t second = first == std::string_view::npos ? first : body.find('\n', first + 1);
  const std::string auth = request.Header("X-Sentry-Auth");
  // The checks run in order (method, the key in the auth header, the envelope's shape, then each
  // JSON part), and the first failure becomes the fault.
  if (request.method != "POST") {
    fault = "method " + request.method;
  } else if (!auth.starts_with("Sentry ") || auth.find("sentry_key=" + std::string(kPublicKey)) == std::string::npos) {
    fault = "unauthorised: \"" + auth + "\"";
  } else if (second == std::string_view::npos) {
    fault = "envelope without item";
  } else if (auto header = json::Parse(body.substr(0, first)); !header) {
    fault = "envelope header: " + header.error().text();
  } else if (auto item = json::Parse(body.substr(first + 1, second - first - 1)); !item) {
    fault = "item header: " + item.error().text();
  } else {
    received.envelope_header = *header;
    received.item_header = *item;
    std::string_view rest = body.substr(second + 1);
    std::string_view payload = rest.substr(0, rest.find('\n'));
    // With a length, the payload is exactly that many bytes and must be followed by the end of the
    // body or a newline. For example, length 10 with 12 bytes left needs rest[10] == '\n'. Without
    // a length, the payload runs to the next newline.
    if (item->contains("length")) {
      size_t length = item->value("length", size_t{0});
      if (length > rest.size() || (rest.size() > length && rest[length] != '\n')) {
        fault = "item length " + std::to_string(length) + " does not match the payload";
      }
      payload = rest.substr(0, std::min(length, rest.size()));
    }
    if (fault.empty()) {
      if (auto event = json::Parse(payload); !event) {
        fault = "event: " + event.error().text();
      } else {
        received.event = *event;
      }
    }
  }

  Reply reply;
  {
    std::lock_guard lock(mu_);
    if (fault.empty()) {
      events_.push_back(received);
    } else {
      faults_.push_back(fault);
    }
    reply = reply_;
    // The queued follow-up replaces the current reply once this envelope has taken it, so only the
    // next envelope gets the first reply.
    if (then_) reply_ = *std::exchange(then_, std::nullopt);
  }
  // Faults wake waiters too; WaitForEvents rechecks the event count and keeps waiting.
  cv_.notify_all();
  if (fault.starts_with("unauthorised")) return Reply{.status = 401, .body = fault};
  if (!fault.empty()) return Reply{.status = 400, .body = fault};
  // An empty reply body is filled with the event's event_id, or an empty id when the event has
  // none or failed to parse.
  if (reply.body.empty()) {
    reply.content_type = "application/json";
    reply.body = json::Encode(json::Value{{"id", received.event.value("event_id", "")}});
  }
  return reply;
}

std::vector<ReceivedEvent> FakeErrorTracker::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeErrorTracker::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

bool FakeErrorTracker::WaitForEvents(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

void FakeErrorTracker::SetReply(Reply reply, std::optional<Reply> then) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
  then_ = std::move(then);
}

// Returns empty when logentry is missing or is not an object.
std::string ReceivedEvent::Message() const {
  if (!event.contains("logentry") || !event["logentry"].is_object()) return "";
  return event["logentry"].value("formatted", "");
}

}  // namespace orvak::testing
