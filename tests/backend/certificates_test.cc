/*
 * Exercises the agent's certificate lifecycle against a fixture that provides a test CA, a fake
 * backend server and a sandboxed machine file tree. Activation and renewal tests build a reply
 * with Bundle, make the machine key with InstallKey and a matching leaf with LeafFor. They then
 * check which files end up on disk, what request reached the server and what error text comes
 * back. The check tests install a certificate with chosen validity bounds and probe the renewal
 * and expiry predicates at exact second offsets, including the log lines those predicates write.
 * The looping tests build a new fixture for every case.
 */
#include "backend/certificates.h"

#include <gtest/gtest.h>

#include "core/certificate.h"
#include "core/locations.h"
#include "platform/files.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/log_capture.h"

namespace orvak::backend {
namespace {

using testing::BackendFixture;
using testing::Reply;
using namespace std::chrono_literals;

// The machine id holds a space and a slash, so the activation test can see both percent-encoded in
// the request target.
const core::AgentState kState{"m 1/x", true, "pc", "production"};

// Wraps a leaf and chain in an AgentCertificate record and serves it as the reply body. Status and
// content type default to an accepted JSON reply, so most cases vary only the certificate fields.
Reply Bundle(const std::string& leaf, const std::string& chain, int status = 200,
             const std::string& content_type = "application/json") {
  AgentCertificate c{"id-1", chain, leaf, "ca", "srv"};
  return Reply{.status = status, .content_type = content_type, .body = json::EncodeRecord(c)};
}

// The machine's own key, as the installer leaves it, and a leaf issued for it.
std::string InstallKey(BackendFixture& f) {
  // Issuing a client pair is only a way to get a fresh private key here: the certificate half is
  // dropped, and the key goes where the agent reads its own key.
  std::string key = f.ca().IssueClient("install").key_pem;
  f.machine().WriteFile(core::kAgentKeyFile, key);
  return key;
}

// Reusing the machine's key makes the leaf pass the key-pair check. The default name is the common
// name the renewal tests expect to see on the mutual-TLS request.
std::string LeafFor(BackendFixture& f, const std::string& key, const std::string& name = "00042") {
  return f.ca().Issue({.common_name = name, .usage = testing::CertUsage::kClient, .existing_key_pem = key}).cert_pem;
}

TEST(CheckActivation, WritesLeafAndChainOnAnAcceptedBundle) {
  BackendFixture f;
  const std::string leaf = LeafFor(f, InstallKey(f));
  // The reply is registered under the plain path, while the recorded target checked below keeps
  // the space and slash percent-encoded.
  f.server().SetReply("/agent/agent/m 1/x/certs/latest/", Bundle(leaf, f.ca().cert_pem()));
  auto r = CheckActivation(kState);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_TRUE(r.yes);
  // The certificate file holds the leaf, a newline, then the chain; the CA file holds the chain
  // alone.
  EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), leaf + "\n" + f.ca().cert_pem());
  EXPECT_EQ(f.machine().ReadFile(core::kAgentCaFile), f.ca().cert_pem());
  auto req = f.server().Requests().at(0);
  EXPECT_EQ(req.target, "/agent/agent/m%201%2Fx/certs/latest/");
  // An empty common name means activation went out without a client certificate, since none is
  // installed at this point.
  EXPECT_EQ(req.client_common_name, "");
}

TEST(CheckActivation, OtherOutcomesWriteNothing) {
  testing::TestCa other_ca("Another CA");
  // This leaf comes from a different CA with its own key, so it cannot match the installed key.
  const std::string foreign_leaf = other_ca.IssueClient("00042").cert_pem;  // for another key
  // A well-formed PEM block whose payload does not parse as a certificate.
  const std::string broken_block = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  // Each case is a reply served for every request, plus whether an error is expected and a prefix
  // its text must start with. The prefix is used because parser messages can carry further detail.
  // With key_installed false, no key file exists and the reply carries a freshly issued leaf, so
  // writing fails when the key is opened. Outcomes: 404 is a plain "not yet" with no error. 500
  // and 403 quote the trimmed body. A wrong content type, status 300 or an empty leaf yield "no
  // certificate". The rest name the underlying validation failure.
  struct Case {
    Reply reply;
    bool has_error;
    std::string error;
    bool key_installed = true;
  } cases[] = {
      {Reply{.status = 404, .body = "nope"}, false, ""},
      {Reply{.status = 500, .body = "  busy \n"}, true, "Received a not valid return code from renew service: busy"},
      {Reply{.status = 403}, true, "Received a not valid return code from renew service: "},
      // Accepted but not decoded: no certificate to write.
      {Bundle("LEAF", "CHAIN", 200, "text/html"), true, "the certificate reply holds no certificate"},
      {Bundle("LEAF", "CHAIN", 300), true, "the certificate reply holds no certificate"},
      {Bundle("", "CHAIN"), true, "the certificate reply holds no certificate"},
      // Written, these would break every later exchange or disable the machine.
      {Bundle("LEAF", ""), true, "the certificate reply holds no usable certificate: no PEM data found in certificate file"},
      {Bundle(broken_block, ""), true, "the certificate reply holds no usable certificate: x509: malformed certificate: "},
      {Bundle(foreign_leaf, ""), true,
       "the certificate reply holds no usable certificate: tls: private key does not match public key"},
      {Bundle("{leaf}", other_ca.cert_pem() + broken_block), true,
       "the certificate reply holds no usable certificate: CA chain: x509: malformed certificate: "},
      {Bundle("{leaf}", ""), true, "the certificate reply holds no usable certificate: open ", false},
  };
  // Taken by copy because the reply body is rewritten below.
  for (auto c : cases) {
    BackendFixture f;
    if (c.key_installed) {
      const std::string leaf = LeafFor(f, InstallKey(f));
      // Bodies that are not JSON, such as "nope", fail to parse and are served unchanged. The
      // "{leaf}" placeholder can only be filled once this fixture's key exists.
      auto body = json::Parse(c.reply.body);
      if (body && (*body)["certificate"] == "{leaf}") {
        (*body)["certificate"] = leaf;
        c.reply.body = json::Encode(*body);
      }
    } else {
      // Only the last case reaches this branch, and its body comes from Bundle, so value() holds.
      auto body = json::Parse(c.reply.body).value();
      body["certificate"] = f.ca().IssueClient("00042").cert_pem;
      c.reply.body = json::Encode(body);
    }
    // Captures c by reference, which holds because the handler is only called within this
    // iteration.
    f.server().SetDefaultHandler([&](const testing::RecordedRequest&) { return c.reply; });
    auto r = CheckActivation(kState);
    EXPECT_FALSE(r.yes);
    ASSERT_EQ(r.error.has_value(), c.has_error) << c.reply.status;
    if (c.has_error) {
      EXPECT_TRUE(r.error->text().starts_with(c.error)) << r.error->text();
    }
    // Even when the bundle was fetched and then refused, neither file appears, so validation has
    // to run before anything is written.
    EXPECT_FALSE(f.machine().Exists(core::kAgentCertFile));
    EXPECT_FALSE(f.machine().Exists(core::kAgentCaFile));
  }
}

// Renewal writes leaf plus chain into the certificate file, moves the previous content into the
// old-certificate file, leaves the CA file alone, and authenticates with the installed
// certificate.
TEST(RenewCertificate, ReplacesThePemAndKeepsThePreviousAside) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  const std::string previous = f.machine().ReadFile(core::kAgentCertFile);
  // Pre-existing content, to show the copy aside overwrites it.
  f.machine().WriteFile(core::kAgentOldCertFile, "older");
  // A marker value that renewal must not replace.
  f.machine().WriteFile(core::kAgentCaFile, "CA as activated");
  const std::string leaf = LeafFor(f, f.machine().ReadFile(core::kAgentKeyFile), "00042");
  f.server().SetReply("/agent/agent/cert_renew/", Bundle(leaf, f.ca().cert_pem()));
  auto err = RenewCertificate();
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), leaf + "\n" + f.ca().cert_pem());
  EXPECT_EQ(f.machine().ReadFile(core::kAgentOldCertFile), previous);
  EXPECT_EQ(f.machine().ReadFile(core::kAgentCaFile), "CA as activated");
  EXPECT_EQ(f.server().Requests().at(0).client_common_name, "00042");
}

TEST(RenewCertificate, FailuresLeaveTheCertificateInPlace) {
  {
    BackendFixture f;  // no key: nothing is sent
    f.InstallAgentCertificate("00042");
    // Without the key no client certificate can be presented, so renewal fails before any request
    // is sent.
    std::filesystem::remove(f.machine().Path(core::kAgentKeyFile));
    EXPECT_TRUE(RenewCertificate().has_value());
    EXPECT_TRUE(f.server().Requests().empty());
  }
  {
    BackendFixture f;
    f.InstallAgentCertificate("00042");
    const std::string before = f.machine().ReadFile(core::kAgentCertFile);
    f.server().SetReply("/agent/agent/cert_renew/", Reply{.status = 301, .body = " moved "});
    // The renewal error names the enroll service and quotes the trimmed body. No copy aside is
    // made on a rejected reply.
    EXPECT_EQ(RenewCertificate()->text(), "Received a not valid return code from enroll service: moved");
    EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), before);
    EXPECT_FALSE(f.machine().Exists(core::kAgentOldCertFile));
  }
  {
    BackendFixture f;  // the copy aside cannot be written: the certificate stays
    f.InstallAgentCertificate("00042");
    const std::string before = f.machine().ReadFile(core::kAgentCertFile);
    // A directory at the old-certificate path makes the copy aside fail, and renewal has to stop
    // before touching the certificate.
    std::filesystem::create_directories(f.machine().Path(core::kAgentOldCertFile));
    f.server().SetReply("/agent/agent/cert_renew/",
                        Bundle(LeafFor(f, f.machine().ReadFile(core::kAgentKeyFile)), f.ca().cert_pem()));
    EXPECT_TRUE(RenewCertificate().has_value());
    EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), before);
  }
  {
    BackendFixture f;  // the new certificate cannot be written: the old one is still in place
    f.InstallAgentCertificate("00042");
    const std::string before = f.machine().ReadFile(core::kAgentCertFile);
    f.server().SetReply("/agent/agent/cert_renew/",
                        Bundle(LeafFor(f, f.machine().ReadFile(core::kAgentKeyFile)), f.ca().cert_pem()));
    const auto pem = f.machine().Path(core::kAgentCertFile);
    RenewOptions options;
    // Fails only the write of the certificate file and lets every other write through. So the copy
    // aside succeeds (it equals before below) while the certificate stays unchanged, and the
    // injected error text is returned verbatim.
    options.write_file = [&](const std::filesystem::path& path, std::string_view data) -> MaybeError {
      if (path == pem) return Error("disk full");
      return platform::WriteFileAtomic(path, data);
    };
    auto err = RenewCertificate(options);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "disk full");
    EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), before);
    EXPECT_EQ(f.machine().ReadFile(core::kAgentOldCertFile), before);
  }
  {
    BackendFixture f;  // a leaf for another key would break every mutual-TLS exchange
    f.InstallAgentCertificate("00042");
    const std::string before = f.machine().ReadFile(core::kAgentCertFile);
    // Same CA and common name, but a new key, so the key-pair check refuses it before any copy
    // aside is made.
    f.server().SetReply("/agent/agent/cert_renew/", Bundle(f.ca().IssueClient("00042").cert_pem, f.ca().cert_pem()));
    auto err = RenewCertificate();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "the certificate reply holds no usable certificate: tls: private key does not match public key");
    EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), before);
    EXPECT_FALSE(f.machine().Exists(core::kAgentOldCertFile));
  }
  {
    BackendFixture f;  // an empty bundle would disable the machine next run
    f.InstallAgentCertificate("00042");
    const std::string before = f.machine().ReadFile(core::kAgentCertFile);
    f.server().SetReply("/agent/agent/cert_renew/", Bundle("", ""));
    EXPECT_TRUE(RenewCertificate().has_value());
    EXPECT_EQ(f.machine().ReadFile(core::kAgentCertFile), before);
  }
}

// The renewal arithmetic, at its exact boundaries, on certificates made now.
TEST(CertificateChecks, RenewalAndExpiryBoundaries) {
  BackendFixture f;
  // Truncated to whole seconds, since certificate validity times carry no fractions; the
  // one-second boundaries below then land exactly.
  const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Renewal starts strictly after half the lifetime, and expiry strictly after the whole lifetime.
  // For 190 days the threshold is 95 days: at 95 days there is no renewal, one second later there
  // is. A 61 s lifetime gives a 30 s threshold, so 30 s does not renew and 31 s does. A time
  // before notBefore is neither.
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds now_after_not_before;
    bool renew, expired;
  } cases[] = {
      {std::chrono::days(190), std::chrono::days(95), false, false},
      {std::chrono::days(190), std::chrono::days(95) + 1s, true, false},
      {std::chrono::days(190), std::chrono::days(190), true, false},
      {std::chrono::days(190), std::chrono::days(190) + 1s, true, true},
      {61s, 30s, false, false},
      {61s, 31s, true, false},
      {std::chrono::days(10), -std::chrono::days(1), false, false},
  };
  for (const auto& c : cases) {
    // Reinstalling replaces the previous case's certificate with the new validity bounds.
    f.InstallAgentCertificate("00042", base, base + c.lifetime);
    // The explicit time argument makes the result independent of the real clock.
    auto renew = IsCertRenewNeeded(kState, base + c.now_after_not_before);
    auto expired = IsCertExpired(kState, base + c.now_after_not_before);
    ASSERT_FALSE(renew.error);
    ASSERT_FALSE(expired.error);
    EXPECT_EQ(renew.yes, c.renew) << c.lifetime.count() << " " << c.now_after_not_before.count();
    EXPECT_EQ(expired.yes, c.expired) << c.lifetime.count() << " " << c.now_after_not_before.count();
  }
}

// The info entries carry elapsed seconds, the threshold and the days figure (95 minus
// whole days elapsed), negative numbers with their sign.
TEST(CertificateChecks, LogLines) {
  // Worked figures: 95 days is 8208000 s and 190 days is 16416000 s. The days figure stays 95
  // minus whole days even for a 61 s lifetime. Elapsed days are truncated toward zero, so -3600 s
  // counts as 0 days (95) and -86400 s as -1 day (96).
  BackendFixture f;
  const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::chrono::seconds lifetime, now_after_not_before;
    std::string renew_line, expire_line;
  } cases[] = {
      {std::chrono::days(190), std::chrono::days(95) + 1s,
       "Seconds from release: 8208001 - renew threshold seconds: 8208000 - days to start renew: 0",
       "Seconds from release: 8208001 - expire threshold seconds: 16416000"},
      {61s, -3600s, "Seconds from release: -3600 - renew threshold seconds: 30 - days to start renew: 95",
       "Seconds from release: -3600 - expire threshold seconds: 61"},
      {61s, -std::chrono::days(1), "Seconds from release: -86400 - renew threshold seconds: 30 - days to start renew: 96",
       "Seconds from release: -86400 - expire threshold seconds: 61"},
  };
  for (const auto& c : cases) {
    f.InstallAgentCertificate("00042", base, base + c.lifetime);
    // Created after installing the certificate; exactly two lines are expected, one per call, in
    // call order.
    testing::CoreLogCapture capture;
    IsCertRenewNeeded(kState, base + c.now_after_not_before);
    IsCertExpired(kState, base + c.now_after_not_before);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"msg\":\"" + c.renew_line + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"msg\":\"" + c.expire_line + "\""), std::string::npos) << lines[1];
    // Entries are tagged with the core module's name.
    EXPECT_NE(lines[0].find("\"agent_module\":\"orvakagent-core\""), std::string::npos);
  }
}

TEST(CertificateChecks, UnreadableCertificatesAreErrors) {
  BackendFixture f;
  EXPECT_TRUE(IsCertRenewNeeded(kState).error.has_value());  // missing
  f.machine().WriteFile(core::kAgentCertFile, "no pem here");
  EXPECT_TRUE(IsCertRenewNeeded(kState).error.has_value());
  // A private key block placed ahead of the CA certificate must still be reported as an error,
  // with yes left false.
  f.machine().WriteFile(core::kAgentCertFile, f.ca().IssueClient("x").key_pem + f.ca().cert_pem());
  auto r = IsCertExpired(kState);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_FALSE(r.yes);
}

// The common name is kept as text, so it stays "00042" and is not reduced to a number.
TEST(PelagoraId, CommonNameKeepsItsLeadingZeros) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  EXPECT_EQ(*core::GetPelagoraIDFromCert(), "00042");
}

}  // namespace
}  // namespace orvak::backend
