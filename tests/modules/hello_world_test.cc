/*
 * Tests the hello-world module through RunModules, which fetches the module's configuration with
 * the agent's client certificate and returns one result per module. The table maps backend replies
 * to exit codes: 0 for a greeting or for missing or null data, 4 for a non-2xx status, 5 when data
 * does not cast to the expected shape, and 3 when the reply is not an object or has no body.
 * Another test calls ModuleInit directly to see the exception behind code 3, and the last checks
 * that uninstalling sends no request.
 */
#include "modules/hello_world/hello_world.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "modules/runner.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/log_capture.h"

namespace orvak::modules {
namespace {

using testing::BackendFixture;
using testing::Reply;

const core::AgentState kState{"m-1", true, "pc", "production"};
constexpr char kConfPath[] = "/agent/modules/hello-world/conf/";

Reply Json(const std::string& body, int status = 200) {
  return Reply{.status = status, .content_type = "application/json", .body = body};
}

// Parses each captured line as JSON, drops lines that do not parse, and keeps the level and
// message of entries tagged with the hello-world module.
std::vector<std::pair<std::string, std::string>> ModuleEntries(const testing::CoreLogCapture& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : log.Lines()) {
    auto v = json::Parse(line);
    if (v && v->value("agent_module", "") == "hello-world") out.emplace_back(v->value("level", ""), v->value("msg", ""));
  }
  return out;
}

TEST(HelloWorld, OutcomesOfTheConfigurationFetch) {
  const std::string kCasting = "error casting backendConfig raw data: ";
  struct Case {
    const char* what;
    Reply reply;
    int64_t code;
    std::string error;                   // exact, or the start when it ends with ": "
    std::vector<std::string> module_log;  // info entries of the module itself
  } cases[] = {
      {"greeting", Json(R"({"data":{"message":"hello","colour":"blue"},"version":2})"), 0, "",
       {"Hi from the agent module hello-world: hello"}},
      {"no data", Json(R"({"version":2})"), 0, "", {"Hi from the agent module hello-world: "}},
      {"null data", Json(R"({"data":null})"), 0, "", {"Hi from the agent module hello-world: "}},
      {"rejected", Reply{.status = 404, .body = " no such module \n"}, 4,
       "Received a not valid return code from agent module configuration service: no such module", {}},
      {"message is a number", Json(R"({"data":{"message":5}})"), 5, kCasting, {kCasting}},
      {"data is an array", Json(R"({"data":["hello"]})"), 5, kCasting, {kCasting}},
      {"reply is not an object", Json(R"(["hello"])"), 3, "panic! Check logs on machine", {}},
      {"reply not decoded", Reply{.status = 204}, 3, "panic! Check logs on machine", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh backend for each case, so the request count and the certificate check apply to this
    // case alone.
    BackendFixture f;
    // The certificate's common name is what the server sees as client_common_name.
    f.InstallAgentCertificate("00042");
    f.server().SetReply(kConfPath, c.reply);
    testing::CoreLogCapture log;

    auto results = RunModules({{"hello-world", "", f.server().Url("backend.orvak.test") + kConfPath}}, kState);

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ExitCode, c.code);
    // Casting errors end with the parser's detail, so only the prefix is fixed, and the message
    // must be longer than that prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(results[0].ErrMessage.starts_with(c.error)) << results[0].ErrMessage;
      EXPECT_GT(results[0].ErrMessage.size(), c.error.size());
    } else {
      EXPECT_EQ(results[0].ErrMessage, c.error);
    }
    ASSERT_EQ(f.server().RequestsTo(kConfPath).size(), 1u);
    EXPECT_EQ(f.server().RequestsTo(kConfPath)[0].client_common_name, "00042");

    std::vector<std::string> infos;
    for (const auto& [level, msg] : ModuleEntries(log)) {
      if (level == "info") infos.push_back(msg);
    }
    ASSERT_EQ(infos.size(), c.module_log.size());
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_TRUE(infos[i].starts_with(c.module_log[i])) << infos[i];
      // For code 5, the text logged at info level is the same as the returned ErrMessage.
      if (c.code == 5) {
        EXPECT_EQ(infos[i], results[0].ErrMessage);  // logged and returned alike
      }
    }
  }
}

TEST(HelloWorld, ANonObjectReplyIsATypeMismatch) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  f.server().SetReply(kConfPath, Json("42"));
  try {
    // A bare number as the reply makes ModuleInit throw a runtime_error naming the JSON type; the
    // first test sees this kind of reply end as code 3.
    auto result = HelloWorldModule().ModuleInit({f.server().Url("backend.orvak.test") + kConfPath, kState});
    FAIL() << "no exception, code " << result.exit_code;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "module configuration is number, not an object");
  }
}

TEST(HelloWorld, UninstallTouchesNothing) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  // The uninstall entry carries the reason "Module disabled" and no URL; it ends with code 0, type
  // "U" and no backend request.
  auto results = RunUninstallModules({{"hello-world", "Module disabled", ""}}, kState);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ExitCode, 0);
  EXPECT_EQ(results[0].Type, "U");
  EXPECT_TRUE(f.server().Requests().empty());
}

}  // namespace
}  // namespace orvak::modules
