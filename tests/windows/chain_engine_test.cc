// The server's chain as the machine's own chain engine judges it: the TLS library holds no
// roots of its own, so an accepted connection shows the engine found the root in the
// machine's store (the server sends its whole chain, root included, which by itself earns
// no trust), and a refusal carries the engine's reason.

#include <gtest/gtest.h>

#include "platform/http_transport.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak {
namespace {

using testing::Reply;
using testing::TestCa;
using testing::TlsServer;

Result<platform::HttpResponse> Get(const TlsServer& server) {
  platform::HttpRequest request;
  request.url = server.Url("localhost") + "/ping";
  return platform::PerformHttp(request);
}

TEST(ChainEngine, ARootInTheMachinesStorePassesAnUnknownOneDoesNot) {
  testing::SimMachine machine;
  TestCa root("Orvak Chain Engine Test Root");
  TestCa intermediate = root.IssueIntermediate("Orvak Chain Engine Test Intermediate");
  auto cert = intermediate.IssueServer("localhost");
  TlsServer server({.certificate_chain_pem = cert.chain_pem, .private_key_pem = cert.key_pem});
  server.SetReply("/ping", Reply{.body = "pong"});

  auto unknown = Get(server);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("application verification failure: "), std::string::npos)
      << unknown.error().text();

  machine.SetTrustedRoots(root.cert_pem());
  auto trusted = Get(server);
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "pong");

  // A root taken out of the store is no longer trusted: each chain meets the stores as
  // they are. (Wine's engine does not consult the Disallowed store; see the README.)
  machine.SetTrustedRoots(TestCa("Orvak Chain Engine Other Root").cert_pem());
  auto removed = Get(server);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().text().find("application verification failure: "), std::string::npos)
      << removed.error().text();
}

}  // namespace
}  // namespace orvak
