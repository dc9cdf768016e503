#include "platform/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/hosts_file.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssuedCert;
using testing::Reply;
using testing::SimMachine;
using testing::TestCa;
using testing::TlsServer;
using testing::TlsServerOptions;

TEST(HostsFileTest, FindsAddressesOfAName) {
  const std::string hosts =
      "# comment line\n"
      "127.0.0.1 localhost\n"
      "10.0.0.5\tBackend.Orvak.Test   api.orvak.test # trailing comment\n"
      "  ::1 backend.orvak.test\n"
      "10.0.0.5 backend.orvak.test\n"
      "#10.9.9.9 backend.orvak.test\n"
      "10.0.0.7 repo.orvak.test.\r\n"
      "10.0.0.8\n";
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"backend.orvak.test", {"10.0.0.5", "::1"}},
      {"BACKEND.orvak.test", {"10.0.0.5", "::1"}},
      {"api.orvak.test", {"10.0.0.5"}},
      {"repo.orvak.test", {"10.0.0.7"}},
      {"repo.orvak.test.", {"10.0.0.7"}},
      {"orvak.test", {}},
      {"10.0.0.8", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostsFileAddresses(hosts, c.host), c.want) << c.host;
}

// Each address is checked against those already found through a set: 40,000 addresses of
// one name took seconds on every request when each was compared with all earlier ones.
TEST(HostsFileTest, ManyAddressesOfOneNameResolveAtOnce) {
  std::string hosts;
  std::vector<std::string> want;
  for (int i = 0; i < 40'000; ++i) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                          std::to_string(i % 256);
    hosts += address + " busy.orvak.test\n" + address + " busy.orvak.test\n";
    want.push_back(address);
  }
  // Processor time, not wall time, so a loaded test machine does not push the lookup past its
  // one-second bound.
  const std::clock_t start = std::clock();  // processor time: robust under load
  auto found = HostsFileAddresses(hosts, "busy.orvak.test");
  EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 1.0);
  EXPECT_EQ(found, want);
}

class HttpTransportTest : public ::testing::Test {
 protected:
  // The machine trusts `ca_` and knows both server names, so each test can reach its server under
  // either name.
  HttpTransportTest() {
    machine_.SetTrustedRoots(ca_.cert_pem());
    machine_.AddHost("backend.orvak.test");
    machine_.AddHost("other.orvak.test");
  }

  // A server known as backend.orvak.test, other.orvak.test and localhost, certified by `ca`.
  static TlsServerOptions ServerFor(const TestCa& ca, std::string client_ca = "") {
    // With the default empty `client_ca` the server asks for no client certificate, which is why
    // the first test sees an empty client common name.
    IssuedCert cert = ca.Issue({.common_name = "backend.orvak.test",
                                .dns_names = {"backend.orvak.test", "other.orvak.test", "localhost"},
                                .usage = testing::CertUsage::kServer});
    return TlsServerOptions{
        .certificate_chain_pem = cert.chain_pem, .private_key_pem = cert.key_pem, .client_ca_pem = client_ca};
  }

  // Sets only the URL; the other fields keep their defaults, which send a GET.
  static HttpRequest Get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }

  SimMachine machine_;
  TestCa ca_;
};

// Header lookups ignore case: "x-answer" finds X-Answer. The request carries `Connection: close`,
// and no client certificate is presented.
TEST_F(HttpTransportTest, GetsFromServerNamedInHostsFile) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/hello", Reply{.status = 200, .body = "hi there", .headers = {{"X-Answer", "42"}}});
  HttpRequest request = Get(server.Url("backend.orvak.test") + "/hello?a=1&b=two");
  request.headers = {{"User-Agent", "tester/1"}};

  auto response = PerformHttp(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response->body, "hi there");
  EXPECT_EQ(response->Header("x-answer"), "42");
  EXPECT_EQ(response->Header("Content-Type"), "text/plain");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "a=1&b=two");
  EXPECT_EQ(seen[0].Header("User-Agent"), "tester/1");
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[0].client_common_name, "");
}

// Any status the server sends, 500 included, comes back as a response rather than as an error.
TEST_F(HttpTransportTest, ReturnsAnyStatusAsResponse) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/broken", Reply{.status = 500, .body = "it broke"});
  auto response = PerformHttp(Get(server.Url("backend.orvak.test") + "/broken"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "it broke");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Each case must fail during the handshake, so neither server ever records a request.
TEST_F(HttpTransportTest, RefusesServersTheMachineDoesNotTrust) {
  TestCa stranger("Stranger CA");
  TlsServer foreign(ServerFor(stranger));
  TlsServer ours(ServerFor(ca_));
  machine_.AddHost("unlisted.orvak.test");

  struct Case {
    std::string name;
    std::string url;
    bool drop_machine_roots;
    std::string want;
  } cases[] = {
      {"unknown CA", foreign.Url("backend.orvak.test") + "/", false, "certificate"},
      {"host not in certificate", ours.Url("unlisted.orvak.test") + "/", false, "unlisted.orvak.test"},
      // Without the machine's roots the host's store is used, which knows no test CA.
      {"no machine roots", ours.Url("backend.orvak.test") + "/", true, "certificate"},
  };
  for (const auto& c : cases) {
    // Without `trusted-roots.pem` the transport uses the host's store, which lacks the test CA, so
    // certificate checking fails. This change is not undone, so the case stays last.
    if (c.drop_machine_roots) std::filesystem::remove(machine_.MachineDir() / "trusted-roots.pem");
    auto response = PerformHttp(Get(c.url));
    ASSERT_FALSE(response) << c.name;
    EXPECT_THAT(response.error().text(), StartsWith("Get \"" + c.url + "\": ")) << c.name;
    EXPECT_THAT(response.error().text(), HasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(foreign.Requests().empty());
  EXPECT_TRUE(ours.Requests().empty());
}

// missing.orvak.test was never added to the machine, so the lookup falls through to the real
// resolver and fails with an error mentioning "resolve".
TEST_F(HttpTransportTest, NamesMissingFromHostsFileGoToTheRealResolver) {
  TlsServer server(ServerFor(ca_));
  // Reserved name: the real resolver cannot know it.
  std::string url = "https://missing.orvak.test:" + std::to_string(server.port()) + "/";
  auto response = PerformHttp(Get(url));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().text(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(response.error().text(), HasSubstr("resolve"));

  // localhost comes from the host's resolver and is in the certificate.
  server.SetReply("/", Reply{.body = "ok"});
  // With an empty hosts file, localhost can only come from the host's resolver; the request still
  // works because localhost is in the certificate.
  machine_.WriteFile("C:/Windows/System32/drivers/etc/hosts", "");
  auto local = PerformHttp(Get(server.Url("localhost") + "/"));
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->body, "ok");
}

TEST_F(HttpTransportTest, PresentsClientCertificateWhenTheServerAsks) {
  TestCa client_ca("Client CA");
  TestCa stranger("Stranger CA");
  TlsServer server(ServerFor(ca_, client_ca.cert_pem()));
  server.SetReply("/conf", Reply{.body = "conf"});
  const std::string url = server.Url("backend.orvak.test") + "/conf";

  // A certificate from the CA the server asks for: the server records its common name as the
  // client.
  IssuedCert good = client_ca.IssueClient("pelagora-7781");
  HttpRequest request = Get(url);
  request.client_identity = ClientIdentity{good.chain_pem, good.key_pem};
  auto response = PerformHttp(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "conf");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].client_common_name, "pelagora-7781");

  // No certificate, or one the server does not trust: no exchange at all.
  IssuedCert foreign = stranger.IssueClient("pelagora-7781");
  // Both no certificate and a certificate from an unknown CA are refused during the handshake, so
  // the request count stays at 1.
  for (const auto& identity : {std::optional<ClientIdentity>(),
                               std::optional<ClientIdentity>(ClientIdentity{foreign.chain_pem, foreign.key_pem})}) {
    HttpRequest r = Get(url);
    r.client_identity = identity;
    auto refused = PerformHttp(r);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), StartsWith("Get \"" + url + "\": "));
  }
  EXPECT_EQ(server.Requests().size(), 1u);

  // A key that is not the certificate's fails before anything is sent.
  HttpRequest mismatched = Get(url);
  // A key that does not match the certificate fails before connecting, so the count again stays at
  // 1.
  mismatched.client_identity = ClientIdentity{good.chain_pem, foreign.key_pem};
  EXPECT_FALSE(PerformHttp(mismatched));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpTransportTest, FollowsRedirectsThroughTheHostsFile) {
  TlsServer server(ServerFor(ca_));
  const std::string other = server.Url("other.orvak.test");
  // The absolute Location names the other host. The followed request's Host header shows that the
  // new name was resolved and used, and the final answer carries no Location.
  server.SetReply("/start", Reply{.status = 302, .headers = {{"Location", other + "/moved"}, {"Set-Cookie", "s=1"}}});
  server.SetReply("/moved", Reply{.status = 200, .body = "arrived"});

  HttpRequest request = Get(server.Url("backend.orvak.test") + "/start");
  auto response = PerformHttp(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "arrived");
  EXPECT_EQ(response->Header("Location"), "");
  auto moved = server.RequestsTo("/moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Header("Host"), "other.orvak.test:" + std::to_string(server.port()));

  // Without following, the redirect itself is the answer.
  request.follow_redirects = false;
  auto first = PerformHttp(request);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->Header("Location"), other + "/moved");
  EXPECT_EQ(server.RequestsTo("/moved").size(), 1u);
}

// A 303 turns the POST into a GET with no body, while a 307 repeats the POST with the same body.
TEST_F(HttpTransportTest, RedirectsChangeMethodAndBodyAsBrowsersDo) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/see-other", Reply{.status = 303, .headers = {{"Location", "/target"}}});
  server.SetReply("/temporary", Reply{.status = 307, .headers = {{"Location", "/target"}}});
  server.SetReply("/target", Reply{.status = 201});
  struct Case {
    std::string path;
    std::string want_method;
    std::string want_body;
  } cases[] = {{"/see-other", "GET", ""}, {"/temporary", "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.Url("backend.orvak.test") + c.path;
    request.body = "{\"a\":1}";
    request.headers = {{"Content-Type", "application/json"}};
    auto response = PerformHttp(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 201);
    auto last = server.RequestsTo("/target").back();
    EXPECT_EQ(last.method, c.want_method) << c.path;
    EXPECT_EQ(last.body, c.want_body) << c.path;
  }
}

TEST_F(HttpTransportTest, StopsAfterTheRedirectLimit) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
  HttpRequest request = Get(server.Url("backend.orvak.test") + "/loop");
  // The first request plus three followed redirects makes 4 requests; the fourth 302 then ends the
  // call with the limit error instead of a fifth request.
  request.max_redirects = 3;
  auto response = PerformHttp(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + request.url + "\": stopped after 3 redirects");
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(HttpTransportTest, CookiesLiveForOneCallOnly) {
  TlsServer server(ServerFor(ca_));
  // /login replies once with a cookie and a redirect. The cookie goes with the /inside request in
  // the same call, but the next call starts with no cookies.
  server.SetReplies("/login", {Reply{.status = 302, .headers = {{"Location", "/inside"}, {"Set-Cookie", "sid=abc"}}}});
  server.SetReply("/inside", Reply{.body = "in"});
  auto first = PerformHttp(Get(server.Url("backend.orvak.test") + "/login"));
  ASSERT_TRUE(first) << first.error().text();
  auto second = PerformHttp(Get(server.Url("backend.orvak.test") + "/inside"));
  ASSERT_TRUE(second) << second.error().text();

  auto inside = server.RequestsTo("/inside");
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].Header("Cookie"), "sid=abc");
  EXPECT_EQ(inside[1].Header("Cookie"), "");
}

TEST_F(HttpTransportTest, StreamsTheBodyToTheSink) {
  TlsServer server(ServerFor(ca_));
  // 3 MiB + 17 = 3,145,745 bytes of a repeating a–z pattern. That is large enough to arrive in
  // more than one chunk.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.SetReply("/file", Reply{.content_type = "application/octet-stream", .body = big});

  std::string received;
  int chunks = 0;
  HttpRequest request = Get(server.Url("backend.orvak.test") + "/file");
  request.body_sink = [&](std::string_view chunk) {
    received.append(chunk);
    ++chunks;
    return true;
  };
  auto response = PerformHttp(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  // When a sink is set, the body goes only to the sink and `body` stays empty.
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(received, big);
  EXPECT_GT(chunks, 1);

  // A sink that gives up ends the transfer with an error.
  request.body_sink = [](std::string_view) { return false; };
  auto stopped = PerformHttp(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Get \"" + request.url + "\": transfer stopped by the receiver");
}

TEST_F(HttpTransportTest, HeadReadsNoBody) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/file", Reply{.body = std::string(5000, 'x')});
  HttpRequest request = Get(server.Url("backend.orvak.test") + "/file");
  request.method = "HEAD";
  auto response = PerformHttp(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  // The server's Content-Length is passed through, but no body is read for HEAD.
  EXPECT_EQ(response->Header("Content-Length"), "5000");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "HEAD");
}

TEST_F(HttpTransportTest, SendsBodiesOfOtherMethodsAsGiven) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/state", Reply{.status = 204});
  for (std::string method : {"POST", "PUT"}) {
    HttpRequest request;
    request.method = method;
    request.url = server.Url("backend.orvak.test") + "/state";
    // The transport adds neither a Content-Type nor an Expect header for POST or PUT; only what
    // the request set is sent.
    request.body = std::string(3000, 'b');  // large enough that a client might ask to continue
    auto response = PerformHttp(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 204);
    auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.body, request.body);
    // Nothing the caller did not ask for.
    EXPECT_EQ(seen.Header("Content-Type"), "") << method;
    EXPECT_EQ(seen.Header("Expect"), "") << method;
  }
}

TEST_F(HttpTransportTest, FailsWhenTheServerHangsUpOrRunsOutOfTime) {
  TlsServer server(ServerFor(ca_));
  server.SetReply("/hangup", Reply{.drop_connection = true});
  server.SetReply("/slow", Reply{.body = "late", .delay = std::chrono::minutes(5)});

  HttpRequest hangup;
  hangup.method = "POST";
  hangup.url = server.Url("backend.orvak.test") + "/hangup";
  hangup.body = "x";
  auto dropped = PerformHttp(hangup);
  ASSERT_FALSE(dropped);
  // The method appears in title case in the error, so "POST" shows as "Post".
  EXPECT_THAT(dropped.error().text(), StartsWith("Post \"" + hangup.url + "\": "));

  HttpRequest slow = Get(server.Url("backend.orvak.test") + "/slow");
  // The server holds /slow for five minutes, so the 300 ms total limit ends the call first.
  slow.total_timeout = std::chrono::milliseconds(300);
  auto timed_out = PerformHttp(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().text(), HasSubstr("timed out"));
  // The answer is still held back: the call gave up on its own limit.
  EXPECT_EQ(server.RequestsTo("/slow").size(), 1u);
  EXPECT_EQ(server.RepliesDone(), 1u);  // only the hang-up
}

// The kernel's view of this host's TCP sockets: the timer ("tr") of each established
// connection to `port`. 2 is the keep-alive timer of an idle connection.
std::vector<int> TimersOfConnectionsTo(int port) {
  std::vector<int> timers;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer;
      fields >> slot >> local >> remote >> state >> queues >> timer;
      const auto colon = remote.rfind(':');
      if (state != "01" || colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      timers.push_back(std::stoi(timer.substr(0, timer.find(':')), nullptr, 16));
    }
  }
  return timers;
}

TEST_F(HttpTransportTest, IdleConnectionsKeepTcpKeepAliveProbesArmed) {
  // A server that reads the request and answers nothing: a half-open connection would look
  // the same from here, and only keep-alive probes can notice that the peer is gone.
  TlsServer server(ServerFor(ca_));
  server.SetReply("/silent", Reply{.body = "late", .delay = std::chrono::minutes(5)});
  HttpRequest silent = Get(server.Url("backend.orvak.test") + "/silent");
  silent.total_timeout = std::chrono::seconds(20);
  // The call runs on another thread while this one polls the kernel's table every 10 ms. Polling
  // stops once a keep-alive timer is seen or the call ends.
  auto call = std::async(std::launch::async, [&] { return PerformHttp(silent); });
  bool keep_alive_seen = false;
  while (!keep_alive_seen && call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (int timer : TimersOfConnectionsTo(server.port())) keep_alive_seen |= timer == 2;
  }
  EXPECT_TRUE(keep_alive_seen) << "no idle connection to port " << server.port() << " had its keep-alive timer armed";
  // Lets the held reply go out, so the call finishes with "late" well inside its 20-second limit.
  server.ReleaseDelays();
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "late");
}

TEST_F(HttpTransportTest, RefusedConnectionIsAnError) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving its port with no listener for the
    // request that follows.
    TlsServer server(ServerFor(ca_));
    port = server.port();
  }
  std::string url = "https://backend.orvak.test:" + std::to_string(port) + "/";
  auto response = PerformHttp(Get(url));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().text(), StartsWith("Get \"" + url + "\": "));
}

}  // namespace
}  // namespace orvak::platform
