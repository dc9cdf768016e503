/*
 * Tests how an execution report is submitted. PushExecution posts JSON to the machine's log path,
 * with the agent's own entry ahead of the given results. Statuses 200 through 300 are accepted;
 * other statuses give an error quoting the report in source notation, cut to 200 characters. The
 * core error is cut to 510 bytes, and a plain client is used when no certificate pair exists.
 * PushCoreExecutionAndPanic posts a single entry, logs a warning and throws SafetyStop even when
 * the server answers 500. The notation helpers are checked on their own.
 */
#include "backend/execution_report.h"

#include "base/notation.h"

#include <gtest/gtest.h>

#include "core/execution.h"
#include "core/locations.h"
#include "core/log.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/log_capture.h"

namespace orvak::backend {
namespace {

using testing::BackendFixture;
using testing::Reply;

const core::AgentState kState{"m-1", true, "pc", "production"};
// Built from kState's machine id.
constexpr char kLogPath[] = "/agent/agent/m-1/log/";

TEST(PushExecution, PostsTheCoreEntryFirstThenTheResults) {
  BackendFixture f;
  f.InstallAgentCertificate("00042");
  f.server().SetReply(kLogPath, Reply{.status = 204});
  // Arguments are the core exit code, the results (submodule, duration, exit code, type, error)
  // and no core error. The angle brackets test escaping on the wire.
  auto err = PushExecution(kState, 0, {{"startup", 12, 0, "I", ""}, {"hello-world", 3, 1, "U", "bad <x>"}}, std::nullopt);
  ASSERT_FALSE(err) << err->text();
  auto req = f.server().RequestsTo(kLogPath).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.client_common_name, "00042");
  auto report = json::DecodeText<ExecutionResult>(req.body);
  ASSERT_TRUE(report.has_value());
  // The report carries the current run's UUID.
  EXPECT_EQ(report->UUID, core::Execution().uuid);
  ASSERT_EQ(report->Submodules.size(), 3u);
  const auto& core_entry = report->Submodules[0];
  EXPECT_EQ(core_entry.Submodule, "orvakagent-core");
  EXPECT_EQ(core_entry.Type, "I");
  EXPECT_EQ(core_entry.ErrMessage, "");
  // The core entry's duration is measured, so only its sign is checked.
  EXPECT_GE(core_entry.Duration, 0);
  // The exact wire form of the entries after the core one.
  EXPECT_NE(req.body.find(R"({"submodule":"hello-world","duration":3,"exit_code":1,"type":"U","err_message":"bad \u003cx\u003e"}]})"),
            std::string::npos)
      << req.body;
  // Fixes the field order: uuid, machine, agent version, then submodules with the core entry
  // first.
  EXPECT_TRUE(req.body.starts_with(R"({"uuid":")" + core::Execution().uuid + R"(","machine":"m-1","agent_version":"1.15.5","submodules":[{"submodule":"orvakagent-core","duration":)"))
      << req.body;
}

TEST(PushExecution, AcceptedRangeAndRejectionText) {
  // Together with the loop below, this puts the accepted range at 200 through 300 inclusive.
  for (int status : {200, 204, 300}) {
    BackendFixture f;
    f.server().SetReply(kLogPath, Reply{.status = status});
    EXPECT_FALSE(PushExecution(kState, 0, {}, std::nullopt)) << status;
  }
  for (int status : {301, 400, 500}) {
    BackendFixture f;
    f.server().SetReply(kLogPath, Reply{.status = status});
    auto err = PushExecution(kState, 0, {}, std::nullopt);
    ASSERT_TRUE(err.has_value()) << status;
    const std::string prefix = "Received a not valid return code from submit execution log service:  - body: ";
    ASSERT_TRUE(err->text().starts_with(prefix)) << err->text();
    // The part after the prefix is the report in source notation, cut to exactly 200 characters.
    EXPECT_EQ(err->text().size(), prefix.size() + 200);
    EXPECT_TRUE(err->text().substr(prefix.size()).starts_with("backend.ExecutionResult{UUID:\""));
  }
}

TEST(PushExecution, CoreErrorIsCutTo510BytesAndThePlainClientServesWithoutAKey) {
  // With no certificate pair the post is made without a client certificate, which shows as an
  // empty common name.
  BackendFixture f;  // no certificate pair at all
  f.server().SetReply(kLogPath, Reply{.status = 200});
  // Exit code 4 goes into the core entry, and the 600-character error is cut to 510.
  ASSERT_FALSE(PushExecution(kState, 4, {}, Error(std::string(600, 'x'))));
  auto req = f.server().RequestsTo(kLogPath).at(0);
  EXPECT_EQ(req.client_common_name, "");
  auto report = json::DecodeText<ExecutionResult>(req.body);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Submodules.at(0).ErrMessage, std::string(510, 'x'));
  EXPECT_EQ(report->Submodules.at(0).ExitCode, 4);
}

TEST(PushCoreExecutionAndPanic, ReportsOneEntryThenStops) {
  BackendFixture f;
  // A refused push does not stop the safety stop from being thrown.
  f.server().SetReply(kLogPath, Reply{.status = 500});
  try {
    PushCoreExecutionAndPanic(kState, 6, Error("Panic while getting agent conf: refused"));
    FAIL() << "no safety stop";
  } catch (const core::SafetyStop& stop) {
    // The error text is appended to the fixed prefix with no space.
    EXPECT_STREQ(stop.what(), "Safety panic Brovix:Panic while getting agent conf: refused");
  }
  auto report = json::DecodeText<ExecutionResult>(f.server().RequestsTo(kLogPath).at(0).body);
  ASSERT_EQ(report->Submodules.size(), 1u);
  EXPECT_EQ(report->Submodules[0].ExitCode, 6);
}

TEST(PushCoreExecutionAndPanic, LogsTheErrorBeingPushed) {
  BackendFixture f;
  f.server().SetReply(kLogPath, Reply{.status = 200});
  testing::CoreLogCapture capture;
  EXPECT_THROW(PushCoreExecutionAndPanic(kState, 7, Error("Panic while parsing agent conf: ro")), core::SafetyStop);
  auto lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  // The first log line is the warning naming the error being pushed, tagged with the machine id.
  EXPECT_NE(lines[0].find(R"("level":"warning","msg":"Pushing error execution: Panic while parsing agent conf: ro")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("MachineID":"m-1")"), std::string::npos) << lines[0];
}

TEST(ReportNotations, DefaultAndSourceLike) {
  ExecutionResult r{"u", "m", "1.15.5", {{"orvakagent-core", 5, 0, "I", ""}, {"x", 1, 2, "U", "a \"q\""}}};
  // The default notation prints bare values: fields separated by spaces, records in braces, lists
  // in brackets, strings unquoted and unescaped. The source notation prints type-qualified records
  // with field names and quoted, escaped strings.
  EXPECT_EQ(DefaultNotation(r), "{u m 1.15.5 [{orvakagent-core 5 0 I } {x 1 2 U a \"q\"}]}");
  EXPECT_EQ(SourceNotation(r),
            "backend.ExecutionResult{UUID:\"u\", Machine:\"m\", AgentVersion:\"1.15.5\", "
            "Submodules:[]backend.SubmoduleResult{backend.SubmoduleResult{Submodule:\"orvakagent-core\", Duration:5, "
            "ExitCode:0, Type:\"I\", ErrMessage:\"\"}, backend.SubmoduleResult{Submodule:\"x\", Duration:1, ExitCode:2, "
            "Type:\"U\", ErrMessage:\"a \\\"q\\\"\"}}}");
}

}  // namespace
}  // namespace orvak::backend
