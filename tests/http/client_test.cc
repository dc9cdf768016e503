/*
 * Tests the HTTP client against a BackendFixture, which serves scripted replies over TLS and
 * records each request along with every retry wait the client asks for. Each test sets replies,
 * configures a base or mutual-TLS client, sends, and then checks the result, the requests the
 * server saw and the recorded waits. The tests cover the headers, the retry schedule for failed
 * connections, the reply size cap, the stall limit, the rule for decoding JSON into records, path
 * escaping, and the loading of the client certificate and key.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "core/locations.h"
#include "tests/support/backend_fixture.h"

namespace orvak::http {
namespace {

using testing::BackendFixture;
using testing::Reply;
using namespace std::chrono_literals;

// A one-field record that Send can decode a JSON reply into.
struct Rec {
  std::string name;
};
// The std::type_identity<Rec> tag selects this overload for Rec. It maps the JSON key "name" to
// Rec::name under the record name "http.Rec".
constexpr auto DescribeRecord(std::type_identity<Rec>) {
  return record::Describe("http.Rec", record::Field{"name", "name", &Rec::name});
}

TEST(HttpClient, SendsTheUserAgentAndClosesTheConnection) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 200});
  auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto req = f.server().RequestsTo("/p").at(0);
  const auto& s = core::GetSettings();
  // The platform part is expected as the literal "(windows,amd64)", whatever machine runs the
  // test.
  EXPECT_EQ(req.Header("User-Agent"),
            "OrvakAgent v/1.15.5; " + s.toolchain_name + " v/" + s.toolchain_version + "; (windows,amd64)");
  EXPECT_EQ(req.Header("Connection"), "close");
}

TEST(HttpClient, NoResponseIsTriedThreeTimesWithTheWaitsBetween) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.drop_connection = true});
  auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")});
  EXPECT_FALSE(r.has_value());
  // A connection that is dropped before any reply counts as a failed attempt, and the client makes
  // three attempts in all.
  EXPECT_EQ(f.server().RequestsTo("/p").size(), 3u);
  auto waits = f.waits();
  ASSERT_EQ(waits.size(), 3u);
  // The first wait is exactly 15 s, the second lies in [15 s, 30 s) and the third in [30 s, 60 s).
  EXPECT_EQ(waits[0], 15s);
  EXPECT_GE(waits[1], 15s);
  EXPECT_LT(waits[1], 30s);
  EXPECT_GE(waits[2], 30s);
  EXPECT_LT(waits[2], 60s);
}

TEST(HttpClient, RetryWaitBoundsFollowTheRandomPart) {
  // none makes the random part zero, and most returns the largest value below the bound it is
  // given.
  auto none = [](int64_t) { return int64_t{0}; };
  auto most = [](int64_t bound) { return bound - 1; };
  EXPECT_EQ(RetryWait(0, none), 15s);
  // Attempt 0 gives 15 s whatever the random part is.
  EXPECT_EQ(RetryWait(0, most), 15s);
  EXPECT_EQ(RetryWait(1, none), 15s);
  // Attempt 1 adds a random part below 15000 ms to 15 s, so its largest value is 15000 + 14999 =
  // 29999 ms.
  EXPECT_EQ(RetryWait(1, most), 29999ms);
  EXPECT_EQ(RetryWait(2, none), 30s);
  // Attempt 2 adds a random part below 30000 ms to 30 s, giving at most 59999 ms.
  EXPECT_EQ(RetryWait(2, most), 59999ms);
}

TEST(HttpClient, AnyStatusIsAReplyAndIsNotRetried) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 500, .body = "boom"});
  auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  // An error status is a reply and not a failure, so there is one request and no wait.
  EXPECT_EQ(f.server().RequestsTo("/p").size(), 1u);
  EXPECT_TRUE(f.waits().empty());
}

// A reply past the limit is refused without being kept whole, and as a reply it is not
// asked for again.
TEST(HttpClient, AReplyPastTheSizeLimitIsRefused) {
  BackendFixture f;
  // The body is kMaxReplyBytes + 2 bytes, two bytes over the limit.
  const std::string huge = "[" + std::string(Client::kMaxReplyBytes, ' ') + "]";
  f.server().SetReply("/p", Reply{.status = 200, .content_type = "application/json", .body = huge});
  f.server().SetReply("/fits", Reply{.status = 200, .content_type = "application/json",
                                     .body = R"({"name":")" + std::string(Client::kMaxReplyBytes - 20, 'n') + R"("})"});
  json::Value record;
  // A json::Value target takes any JSON, so the refusal comes from the size alone.
  auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")}, record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Get \"" + ApiUrl("/p") + "\": reply body larger than 16777216 bytes");
  // A reply over the size limit is not retried: one request and no wait.
  EXPECT_EQ(f.server().RequestsTo("/p").size(), 1u);
  EXPECT_TRUE(f.waits().empty());
  Rec fits;
  auto ok = ConfigureBaseClient().Send(Request{.url = ApiUrl("/fits")}, fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(fits.name.size(), Client::kMaxReplyBytes - 20);
}

// A server that stops sending is given up on after the stall period (shortened here from a
// minute), and that counts as a failed attempt.
TEST(HttpClient, AStalledServerIsGivenUpOn) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 200, .body = "late", .delay = 60s});
  // The limit of 16 bytes per second over 1 s trips long before the 60 s delay ends.
  auto previous = platform::SetStallLimitForTesting({.bytes_per_second = 16, .period = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")});
  const auto spent = std::chrono::steady_clock::now() - start;
  // The previous limit is restored before any ASSERT can return early and leave it changed for
  // later tests.
  platform::SetStallLimitForTesting(previous);
  // Lets the handlers still held on their delay finish, so the fixture can shut down.
  f.server().ReleaseDelays();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("Operation too slow"), std::string::npos) << r.error().text();
  EXPECT_EQ(f.server().RequestsTo("/p").size(), 3u);
  EXPECT_EQ(f.waits().size(), 3u);
  // Three waits of at least 15 s are recorded, yet less than 20 s passes, so the waits are not
  // slept in real time.
  EXPECT_LT(spent, 20s);
}

// Expected rule: a reply is decoded only for a 2xx status with a JSON content type (parameters
// allowed) and a non-empty body. A 3xx or 4xx reply is still returned as a reply. Malformed JSON,
// or a field of the wrong type, makes Send fail without a retry.
TEST(HttpClient, DecodingRule) {
  struct Case {
    int status;
    std::string content_type, body;
    bool ok, decoded;
  } cases[] = {
      {200, "application/json", R"({"name":"x"})", true, true},
      {299, "application/json; charset=utf-8", R"({"name":"x"})", true, true},
      {200, "text/plain", R"({"name":"x"})", true, false},
      {204, "application/json", "", true, false},
      {300, "application/json", R"({"name":"x"})", true, false},
      {404, "application/json", R"({"name":"x"})", true, false},
      {200, "application/json", "not json", false, false},
      {200, "application/json", R"({"name":1})", false, false},
  };
  for (const auto& c : cases) {
    BackendFixture f;
    f.server().SetReply("/p", Reply{.status = c.status, .content_type = c.content_type, .body = c.body});
    // "initial" shows whether decoding wrote to the record; it must survive every case that is not
    // decoded.
    Rec rec{"initial"};
    bool decoded = false;
    auto r = ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")}, rec, &decoded);
    EXPECT_EQ(r.has_value(), c.ok) << c.status << " " << c.content_type << " " << c.body << ": "
                                   << (r ? std::string("a reply") : r.error().text());
    EXPECT_EQ(decoded, c.decoded) << c.status << " " << c.content_type;
    EXPECT_EQ(rec.name, c.decoded ? "x" : "initial");
    EXPECT_EQ(f.server().RequestsTo("/p").size(), 1u);
  }
}

TEST(HttpClient, PathParametersAreEscapedAsOneSegmentAndBodiesAreJson) {
  BackendFixture f;
  f.server().SetDefaultHandler([](const testing::RecordedRequest&) { return Reply{.status = 200}; });
  auto r = ConfigureBaseClient().Send(Request{.method = "POST",
                                              .url = ApiUrl("/agent/agent/{machineID}/log/"),
                                              .path_params = {{"machineID", "a/b c?d"}},
                                              .json_body = R"({"k":1})"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto req = f.server().Requests().at(0);
  // The slash, the space and the question mark are percent-encoded, so the value stays a single
  // path segment.
  EXPECT_EQ(req.target, "/agent/agent/a%2Fb%20c%3Fd/log/");
  EXPECT_EQ(req.method, "POST");
  // A JSON body is sent with the application/json content type.
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"k":1})");
}

TEST(HttpClient, MutualTlsPresentsTheAgentCertificate) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 200});
  // The installed certificate's common name, 00042, is what the server must see in the handshake.
  f.InstallAgentCertificate("00042");
  auto mtls = ConfigureMTLSClient();
  ASSERT_FALSE(mtls.error) << mtls.error->text();
  ASSERT_TRUE(mtls.client.Send(Request{.url = ApiUrl("/p")}).has_value());
  EXPECT_EQ(f.server().RequestsTo("/p").at(0).client_common_name, "00042");
}

TEST(HttpClient, MutualTlsFallsBackToThePlainClientWhenThePairCannotBeLoaded) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 200});
  f.InstallAgentCertificate("00042");
  // With the key file gone, ConfigureMTLSClient reports an error that names agent.key. It still
  // returns a working client that presents no certificate, which the empty common name below
  // confirms.
  std::filesystem::remove(f.machine().Path(core::kAgentKeyFile));
  auto mtls = ConfigureMTLSClient();
  ASSERT_TRUE(mtls.error.has_value());
  EXPECT_NE(mtls.error->text().find("agent.key"), std::string::npos) << mtls.error->text();
  ASSERT_TRUE(mtls.client.Send(Request{.url = ApiUrl("/p")}).has_value());
  EXPECT_EQ(f.server().RequestsTo("/p").at(0).client_common_name, "");

  // A key that belongs to another certificate is refused too.
  f.machine().WriteFile(core::kAgentKeyFile, f.ca().IssueClient("other").key_pem);
  EXPECT_EQ(ConfigureMTLSClient().error->text(), "tls: private key does not match public key");
}

// An encrypted key is a loading error: nobody is at the console of an unattended run. The
// pass phrase waits on standard input, where a prompt would find it.
TEST(HttpClient, AnEncryptedKeyIsRefusedWithoutAskingForAPassPhrase) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  const std::string plain = f.machine().ReadFile(core::kAgentKeyFile);
  // Reads the plain PEM key so it can be written out again in encrypted form.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  static char pass[] = "secret";
  // Writes the key as encrypted PKCS#8 with AES-128-CBC. The 6 is the length of the pass phrase.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  f.machine().WriteFile(core::kAgentKeyFile, std::string(data, static_cast<size_t>(size)));
  f.machine().WriteFile("C:/pass.txt", "secret\n");
  // Standard input now holds the right pass phrase, so any attempt to prompt for it would succeed
  // and the key would load.
  ASSERT_NE(std::freopen(f.machine().Path("C:/pass.txt").string().c_str(), "r", stdin), nullptr);

  auto mtls = ConfigureMTLSClient();
#ifdef _WIN32
  // Points standard input at the null device again so later tests read nothing from the pass
  // phrase file.
  std::freopen("NUL", "r", stdin);
#else
  std::freopen("/dev/null", "r", stdin);
#endif
  ASSERT_TRUE(mtls.error.has_value());
  // The encrypted key is treated as though it held no usable PEM key.
  EXPECT_TRUE(mtls.error->text().starts_with("tls: failed to find any PEM data in key input")) << mtls.error->text();
  EXPECT_FALSE(mtls.client.presents_certificate());
}

TEST(HttpClient, AServerFromAnUnknownCaIsRefused) {
  BackendFixture f;
  f.server().SetReply("/p", Reply{.status = 200});
  testing::TestCa stranger("Stranger CA");
  // Only the stranger's root is trusted, so the server's certificate fails verification during the
  // handshake.
  f.machine().SetTrustedRoots(stranger.cert_pem());
  EXPECT_FALSE(ConfigureBaseClient().Send(Request{.url = ApiUrl("/p")}).has_value());
  // No reply was completed, so no request got past the handshake.
  EXPECT_EQ(f.server().RepliesDone(), 0u);
}

}  // namespace
}  // namespace orvak::http
