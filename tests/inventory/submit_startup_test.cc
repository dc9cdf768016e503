/*
 * Tests SubmitStartupInfo, which PUTs the JSON-encoded inventory to the machine's startupinfo path
 * on the BackendFixture server and returns an optional error. The AgentState's enabled flag
 * decides whether the client presents the agent certificate. The reply status decides success, and
 * a refusal yields an error quoting the trimmed reply and a 200-byte cut of the SourceNotation
 * dump. The full dump goes to the core log. SourceNotation's exact output is checked last.
 */
#include "inventory/submit_startup.h"

#include "base/notation.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/log_capture.h"

namespace orvak::inventory {
namespace {

using testing::BackendFixture;
using testing::Reply;

// The machine id m-1 sits between fixed segments, and the path ends with a slash.
constexpr char kPath[] = "/agent/agent/m-1/startupinfo/windows/";
// In order: machine id, enabled flag, name, update channel.
const core::AgentState kNotEnabled{"m-1", false, "pc", "production"};
const core::AgentState kEnabled{"m-1", true, "pc", "production"};

// The quotes and CRLF in these values exercise escaping in SourceNotation.
StartupInfo SmallInventory() {
  StartupInfo info;
  info.MachineInfo.Uptime = "2024-03-05T13:07:09+01:00";
  info.MachineInfo.Serial = "VM-1\r\n";
  info.MachineInfo.OS = "Windows \"Server\"";
  info.MachineInfo.InstalledSoftware = {{"Alpha", "X64", "1.0", std::nullopt, "2023-01-15T00:00:00Z", 10}};
  info.MachineInfo.IPS = {{"10.0.0.2", "255.0.0.0", "eth0", 1500, "", {"up", "running"}}};
  info.MachineInfo.AgentVersion = "1.15.5";
  info.WindowsInfo.KBs = {{"KB1", "2022-08-10T00:00:00Z", "Completed"}};
  info.WindowsInfo.EnabledRoles = {{2, "Web-Server", "Web Server", "Hosts"}};
  info.WindowsInfo.OsProductType = 3;
  info.WindowsInfo.OperatingSystemSKU = 7;
  return info;
}

// The "msg" of each captured core log line.
std::vector<std::string> Messages(const testing::CoreLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.Lines()) {
    auto entry = json::Parse(line);
    if (entry && entry->contains("msg")) out.push_back((*entry)["msg"].get<std::string>());
  }
  return out;
}

TEST(SubmitStartupInfo, ClientFollowsTheEnabledFlag) {
  const StartupInfo info = SmallInventory();
  {
    BackendFixture f;
    f.InstallAgentCertificate("00042");  // present, yet not offered before enabling
    f.server().SetReply(kPath, Reply{.status = 200});
    ASSERT_FALSE(SubmitStartupInfo(kNotEnabled, info));
    auto req = f.server().RequestsTo(kPath).at(0);
    EXPECT_EQ(req.method, "PUT");
    // When not enabled, the TLS client sends no certificate, so the server sees an empty common
    // name.
    EXPECT_EQ(req.client_common_name, "");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, json::EncodeRecord(info));
  }
  {
    BackendFixture f;
    f.InstallAgentCertificate("00042");
    f.server().SetReply(kPath, Reply{.status = 204});
    ASSERT_FALSE(SubmitStartupInfo(kEnabled, info));
    // When enabled, the installed certificate's common name reaches the server.
    EXPECT_EQ(f.server().RequestsTo(kPath).at(0).client_common_name, "00042");
  }
  {
    // An enabled machine without its key pair sends nothing.
    BackendFixture f;
    f.server().SetReply(kPath, Reply{.status = 200});
    auto err = SubmitStartupInfo(kEnabled, info);
    ASSERT_TRUE(err.has_value());
    // The error names the missing agent.pem, and no request is made at all.
    EXPECT_NE(err->text().find("agent.pem"), std::string::npos) << err->text();
    EXPECT_TRUE(f.server().Requests().empty());
  }
  {
    BackendFixture f;
    f.server().SetDefaultHandler([](const testing::RecordedRequest&) { return Reply{.status = 200}; });
    ASSERT_FALSE(SubmitStartupInfo(core::AgentState{"m 1/x", false, "pc", "production"}, info));
    // The machine id is percent-encoded as one path segment: the space becomes %20 and the slash
    // %2F.
    EXPECT_EQ(f.server().Requests().at(0).target, "/agent/agent/m%201%2Fx/startupinfo/windows/");
  }
}

TEST(SubmitStartupInfo, AcceptedStatusRange) {
  // 200 through 300 inclusive count as accepted: 300 passes, and 301 is refused below.
  for (int status : {200, 201, 300}) {
    BackendFixture f;
    f.server().SetReply(kPath, Reply{.status = status});
    EXPECT_FALSE(SubmitStartupInfo(kNotEnabled, SmallInventory())) << status;
  }
  for (int status : {301, 404, 500}) {
    BackendFixture f;
    f.server().SetReply(kPath, Reply{.status = status});
    auto err = SubmitStartupInfo(kNotEnabled, SmallInventory());
    ASSERT_TRUE(err.has_value()) << status;
    // The reply body is empty here, so the text has two spaces between the colon and " - body:".
    EXPECT_TRUE(err->text().starts_with("Received a not valid return code from startupinfo service:  - body: "))
        << err->text();
    EXPECT_EQ(f.server().RequestsTo(kPath).size(), 1u) << "a reply is never retried";
  }
}

TEST(SubmitStartupInfo, RefusalQuotesTheReplyAndTheDumpCutTo200Bytes) {
  BackendFixture f;
  testing::CoreLogCapture capture;
  // The body is whitespace, 500 'x' and more whitespace. The error quotes it trimmed and cut to
  // 200 bytes, so only 200 'x' remain.
  f.server().SetReply(kPath, Reply{.status = 400, .body = " \n" + std::string(500, 'x') + "\t\n"});
  const StartupInfo info = SmallInventory();
  auto err = SubmitStartupInfo(kNotEnabled, info);
  ASSERT_TRUE(err.has_value());

  const std::string dump = SourceNotation(info);
  ASSERT_GT(dump.size(), 200u);
  // The dump of the inventory is cut to its first 200 bytes as well.
  EXPECT_EQ(err->text(), "Received a not valid return code from startupinfo service: " + std::string(200, 'x') +
                             " - body: " + dump.substr(0, 200));

  auto messages = Messages(capture);
  // The log, unlike the error, carries the whole dump.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Submitted error startupinfo body: " + dump), messages.end());
}

TEST(SourceNotation, NamesEveryRecordTypeAndField) {
  // Each record is named with its type, strings are quoted and escaped, absent optionals are nil,
  // lists are written as []type{…}, and fields are separated by ", ".
  EXPECT_EQ(SourceNotation(SmallInventory()),
            "inventory.StartupInfo{MachineInfo:inventory.MachineInfo{Uptime:\"2024-03-05T13:07:09+01:00\", "
            "LastSeen:\"\", Serial:\"VM-1\\r\\n\", Manufacturer:\"\", Model:\"\", OS:\"Windows \\\"Server\\\"\", "
            "OSVersion:\"\", Domain:\"\", InstalledSoftware:[]inventory.Software{inventory.Software{Name:\"Alpha\", "
            "Architecture:\"X64\", Version:\"1.0\", Vendor:nil, InstallDate:\"2023-01-15T00:00:00Z\", "
            "EstimatedSize:10}}, IPS:[]inventory.IP{inventory.IP{Ip:\"10.0.0.2\", SubnetMask:\"255.0.0.0\", "
            "InterfaceName:\"eth0\", InterfaceMTU:1500, InterfaceMAC:\"\", InterfaceFlags:[]string{\"up\", "
            "\"running\"}}}, AgentVersion:\"1.15.5\"}, WindowsInfo:inventory.WindowsMachineInfo{"
            "KBs:[]inventory.WindowsKB{inventory.WindowsKB{Name:\"KB1\", LastEventTime:\"2022-08-10T00:00:00Z\", "
            "Status:\"Completed\"}}, EnabledRoles:[]inventory.WindowsRole{inventory.WindowsRole{Id:2, "
            "Name:\"Web-Server\", DisplayName:\"Web Server\", Description:\"Hosts\"}}, OsProductType:3, "
            "OperatingSystemSKU:7}}");
}

}  // namespace
}  // namespace orvak::inventory
