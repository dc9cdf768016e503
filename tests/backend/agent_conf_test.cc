/*
 * Tests the agent's backend calls against a BackendFixture, which supplies a local server and the
 * machine's files. Each test gives the server canned replies by path, calls the function, and
 * checks both the decoded result and what the server recorded, such as headers and the client
 * certificate's common name. The case tables pin down which status, content type and body
 * combinations become errors, and the exact text of each error.
 */
#include "backend/agent_conf.h"

#include "base/notation.h"

#include <gtest/gtest.h>

#include "core/locations.h"
#include "tests/support/backend_fixture.h"

namespace orvak::backend {
namespace {

using testing::BackendFixture;
using testing::Reply;

// Machine id m-1, enabled, name pc, update channel production; the id shows up in the enabled path
// and in the MachineID header.
const core::AgentState kState{"m-1", true, "pc", "production"};

Reply Json(const std::string& body, int status = 200) {
  return Reply{.status = status, .content_type = "application/json", .body = body};
}

TEST(GetAgentConf, DecodesTheConfigurationOverMutualTls) {
  BackendFixture f;
  // The server sees this certificate's common name, 00042, on each request of the mutual TLS
  // calls.
  f.InstallAgentCertificate("00042");
  f.server().SetReply("/agent/agent/conf/",
                      Json(R"({"machine_id":"m-1","pelagora_id":42,"enabled":true,"agent_channel":"beta",)"
                           R"("submit_startup_minute":60,"active_modules":[{"name":"hello-world",)"
                           R"("description":"d","config_url":"https://x/c","extra":1}]})"));
  auto r = GetAgentConf(kState);
  ASSERT_FALSE(r.error) << r.error->text();
  // The fields print in declaration order; the module entry's unknown key extra is dropped rather
  // than rejected.
  EXPECT_EQ(DefaultNotation(r.conf), "{m-1 42 true beta 60 [{hello-world d https://x/c}]}");
  auto req = f.server().Requests().at(0);
  EXPECT_EQ(req.Header("OrvakAgent-MachineID"), "m-1");
  EXPECT_EQ(req.client_common_name, "00042");
}

TEST(GetAgentConf, EverythingButADecoded200IsAnError) {
  struct Case {
    Reply reply;
    std::string error_start;
  } cases[] = {
      {Json(R"({"enabled":true})", 201), "Received a not valid return code from enabled service: {\"enabled\":true}"},
      {Reply{.status = 500, .body = " down "}, "Received a not valid return code from enabled service: down"},
      {Reply{.status = 200, .content_type = "text/html", .body = "<html>portal</html>"}, "agent configuration reply is not JSON"},
      {Json(R"({"enabled":"yes"})"), "json: cannot unmarshal string into a bool"},
  };
  // Each case gets a fresh fixture, so no reply or recorded request carries over between cases.
  for (const auto& c : cases) {
    BackendFixture f;
    f.InstallAgentCertificate("00042");
    f.server().SetDefaultHandler([&](const testing::RecordedRequest&) { return c.reply; });
    auto r = GetAgentConf(kState);
    ASSERT_TRUE(r.error.has_value()) << c.reply.status;
    // Only the start of the text is compared; the body is trimmed first, so a body of " down "
    // reads as down.
    EXPECT_TRUE(r.error->text().starts_with(c.error_start)) << r.error->text();
    // On any error the configuration stays at its zero value: empty texts, zero numbers, false and
    // an empty list.
    EXPECT_EQ(DefaultNotation(r.conf), "{ 0 false  0 []}");
  }
  // Without a certificate the call fails before anything is sent, so the server records no
  // request.
  BackendFixture f;  // no certificate: nothing is sent
  EXPECT_TRUE(GetAgentConf(kState).error.has_value());
  EXPECT_TRUE(f.server().Requests().empty());
}

TEST(ParseAgentConf, StoresOnlyADifferentChannel) {
  BackendFixture f;
  f.machine().WriteState(kState);
  const std::string before = f.machine().ReadFile(core::kStateFile);
  // A channel equal to the stored one is no error and leaves the state file byte for byte.
  EXPECT_FALSE(ParseAgentConf(kState, AgentBackendConf{.AgentChannel = "production"}));
  EXPECT_EQ(f.machine().ReadFile(core::kStateFile), before);
  // An empty channel still differs from production and is stored; Enabled false in the reply does
  // not touch the stored Enabled, which stays true.
  EXPECT_FALSE(ParseAgentConf(kState, AgentBackendConf{.Enabled = false, .AgentChannel = ""}));
  EXPECT_EQ(f.machine().ReadFile(core::kStateFile), R"({"MachineID":"m-1","Enabled":true,"Name":"pc","UpdateChannel":""})");

  // With the data folder gone the commit fails, and the error carries the commit prefix.
  std::filesystem::remove_all(f.machine().Path(core::kDataDir));
  auto err = ParseAgentConf(kState, AgentBackendConf{.AgentChannel = "beta"});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("Error committing new conf machine state: ")) << err->text();
}

TEST(CheckIfEnabled, Answers) {
  struct Case {
    Reply reply;
    bool enabled;
    std::string error;
  } cases[] = {
      {Json(R"({"enabled":true})"), true, ""},
      {Json(R"({"enabled":false})", 201), false, ""},
      {Json(R"({})"), false, ""},
      {Reply{.status = 404, .body = "x"}, false, "received 404"},
      {Reply{.status = 500, .body = "\t word \n"}, false, "Received a not valid return code from enabled service: word"},
      {Json(R"({"enabled":"true"})"), false, "json: cannot unmarshal string into a bool (field \"enabled\")"},
      {Json(R"({"enabled":true})", 300), false, "enabled reply is not JSON (status 300, Content-Type \"application/json\")"},
      {Reply{.status = 200, .content_type = "text/html", .body = "<p>"}, false,
       "enabled reply is not JSON (status 200, Content-Type \"text/html\")"},
  };
  // A 201 reply still decodes, a missing field reads as false, a 404 gets its own short text, and
  // a 300 is not read as JSON even with a JSON content type.
  for (const auto& c : cases) {
    BackendFixture f;
    f.server().SetReply("/agent/agent/m-1/enabled/", c.reply);
    auto r = CheckIfEnabled(kState);
    EXPECT_EQ(r.enabled, c.enabled) << c.reply.body;
    EXPECT_EQ(r.error ? r.error->text() : "", c.error);
    // No certificate is installed here, and the request carries none.
    EXPECT_EQ(f.server().Requests().at(0).client_common_name, "");
  }
}

TEST(RetriveModuleConfig, ReturnsTheGenericDocument) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  f.server().SetReply("/mod/a", Json(R"({"data":{"message":"hi"},"other":[1,2]})"));
  f.server().SetReply("/mod/b", Reply{.status = 500, .body = "  word  "});
  f.server().SetReply("/mod/c", Json(R"({"data":1})", 300));
  const std::string base = f.server().Url("backend.orvak.test");

  auto a = RetriveModuleConfig(base + "/mod/a", json::Value());
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(json::Encode(a.document), R"({"data":{"message":"hi"},"other":[1,2]})");
  // Module configuration requests carry the client certificate but no MachineID header.
  EXPECT_EQ(f.server().RequestsTo("/mod/a").at(0).Header("OrvakAgent-MachineID"), "");
  EXPECT_EQ(f.server().RequestsTo("/mod/a").at(0).client_common_name, "00042");

  EXPECT_EQ(RetriveModuleConfig(base + "/mod/b", json::Value()).error->text(),
            "Received a not valid return code from agent module configuration service: word");

  // A 300 reply is no error here: the document passed in comes back unchanged.
  auto c = RetriveModuleConfig(base + "/mod/c", json::Value("template"));
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.document, json::Value("template"));
}

}  // namespace
}  // namespace orvak::backend
