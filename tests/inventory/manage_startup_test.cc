#include "inventory/manage_startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/log.h"
#include "inventory/collect.h"
#include "inventory/startup_state.h"
#include "platform/paths.h"
#include "shell/execute_shell.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/log_capture.h"

namespace orvak::inventory {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::Reply;

constexpr char kPath[] = "/agent/agent/m-1/startupinfo/windows/";
constexpr int64_t kT = 1'700'000'000;  // "now" of the tests, Unix seconds
const core::AgentState kState{"m-1", false, "pc", "production"};

struct Program {
  std::string name;
  std::string version;
  bool x32 = false;
  std::string publisher = "Maker";
};

// What the simulated machine reports; tests change a piece and describe it again.
struct Description {
  std::vector<Program> software{{"Zeta Tool", "2.1"}, {"Alpha App", "1.0"}, {"Legacy", "0.9", true}};
  json::Value interfaces = json::Value::parse(R"([
      {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c", "flags": ["up", "running"],
       "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64"]},
      {"name": "Tunnel", "mtu": 1280, "flags": [], "addresses": ["10.8.0.2/30"]}])");
  std::string hotfixes =
      R"([{"Description":"Update","HotFixID":"KB5012170","InstalledOn":"2022-08-10T00:00:00Z"},)"
      R"({"Description":"Update","HotFixID":"KB4589208","InstalledOn":"2021-03-02T00:00:00Z"}])";
  std::vector<std::string> roles{R"({"Name":"FileAndStorage-Services","DisplayName":"File and Storage Services",)"
                                 R"("Description":"Storage","AdditionalInfo":{"NumericId":481}})",
                                 R"({"Name":"Web-Server","DisplayName":"Web Server","Description":"Hosts web sites",)"
                                 R"("AdditionalInfo":{"NumericId":2}})"};
  int product_type = 3;
  int sku = 7;
};

class ManageStartupTest : public ::testing::Test {
 protected:
  ManageStartupTest() {
    Describe();
    backend_.server().SetReply(kPath, Reply{.status = 200});
  }

  // Abandoned shell workers must be done before the machine folder goes away.
  void TearDown() override {
    for (int i = 0; i < 600 && shell::RunningShellWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell::RunningShellWorkers(), 0u);
  }

  void Describe() {
    const auto& m = backend_.machine();
    m.WriteMachineFile("uptime.json", R"({"tick_count_ms": 7200000})");
    m.WriteMachineFile("interfaces.json", desc_.interfaces.dump());
    json::Value registry = json::Value::object();
    const std::string x64 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::string x32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    registry[x64] = json::Value::object();
    registry[x32] = json::Value::object();
    for (size_t i = 0; i < desc_.software.size(); ++i) {
      const Program& p = desc_.software[i];
      registry[(p.x32 ? x32 : x64) + "\\key" + std::to_string(i)] = {
          {"DisplayName", p.name}, {"DisplayVersion", p.version}, {"Publisher", p.publisher}};
    }
    m.WriteMachineFile("registry.json", registry.dump());

    Answer(kOsCommand, R"({"Version":"10.0.17763","Caption":"Windows Server","ProductType":)" +
                           std::to_string(desc_.product_type) +
                           R"(,"OperatingSystemSKU":)" + std::to_string(desc_.sku) + "}\r\n");
    Answer(kDomainCommand, "corp.test\r\n");
    Answer(kSerialCommand, "VM-1\r\n");
    Answer(kManufacturerCommand, "Maker\r\n");
    Answer(kModelCommand, "Model\r\n");
    Answer(kHotfixCommand, desc_.hotfixes + "\r\n");
    std::string roles = "[";
    for (size_t i = 0; i < desc_.roles.size(); ++i) roles += (i ? "," : "") + desc_.roles[i];
    Answer(kRolesCommand, roles + "]\r\n");
  }

  void Answer(const std::string& command, std::string out) {
    shell_.Answer(command, testing::PowerShellReply{.out = std::move(out)});
  }

  static StartupClock At(int64_t unix_seconds, int64_t first_offset_hours = 0) {
    return StartupClock{.now = [unix_seconds] { return system_clock::time_point(seconds(unix_seconds)); },
                        .first_offset_hours = [first_offset_hours] { return first_offset_hours; }};
  }

  void WriteState(const StartupInfoState& state) {
    backend_.machine().WriteFile(kStartupStateFile, json::EncodeRecord(state));
  }
  StartupInfoState ReadState() {
    auto state = json::DecodeText<StartupInfoState>(backend_.machine().ReadFile(kStartupStateFile));
    EXPECT_TRUE(state.has_value());
    return state.value_or(StartupInfoState{});
  }
  size_t Submissions() { return backend_.server().RequestsTo(kPath).size(); }

  bool Logged(const std::string& message) const {
    for (const auto& line : capture_.Lines()) {
      auto entry = json::Parse(line);
      if (entry && entry->value("msg", "") == message) return true;
    }
    return false;
  }

  testing::BackendFixture backend_;
  testing::FakePowerShell shell_{backend_.machine()};
  testing::CoreLogCapture capture_;
  Description desc_;
};

bool IsFingerprint(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ManageStartupTest, FirstCallBackdatesTheStateAndSkips) {
  // Nothing of the data directory exists yet: the state directory comes with its parents.
  std::filesystem::remove_all(backend_.machine().Path("C:/ProgramData"));
  auto result = ManageStartupInfo(kState, 1440, At(kT, 7));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(backend_.machine().ReadFile(kStartupStateFile),
            R"({"LastStartupSubmit":)" + std::to_string(kT - 7 * 3600) + R"(,"Software":"","IP":"","KB":"","Roles":""})");
  EXPECT_TRUE(Logged("Skipping submit startup info "));
  EXPECT_FALSE(Logged("Submitting startup info "));
  EXPECT_EQ(Submissions(), 0u);

  // Until the first submission nothing is known, so nothing counts as changed.
  desc_.software[0].version = "9.9";
  Describe();
  ASSERT_FALSE(ManageStartupInfo(kState, 1440, At(kT + 3600)).error);
  EXPECT_EQ(Submissions(), 0u);
  EXPECT_EQ(ReadState().Software, "");
}

TEST_F(ManageStartupTest, FirstCallOffsetIsDrawnWithinElevenHours) {
  const int64_t now = kT + 12345;
  ASSERT_FALSE(ManageStartupInfo(kState, 1440, StartupClock{.now = [now] {
                                   return system_clock::time_point(std::chrono::nanoseconds(now * 1'000'000'000 + 777));
                                 }}).error);
  const int64_t stored = ReadState().LastStartupSubmit;
  EXPECT_LE(stored, now);
  EXPECT_GE(stored, now - 11 * 3600);
  EXPECT_EQ((now - stored) % 3600, 0);
}

TEST_F(ManageStartupTest, FirstCallWithAPeriodShorterThanTheOffsetSubmitsAtOnce) {
  auto result = ManageStartupInfo(kState, 4 * 60, At(kT, 5));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_TRUE(Logged("Submitting startup info "));
  StartupInfoState stored = ReadState();
  EXPECT_EQ(stored.LastStartupSubmit, kT);
  for (const auto& fingerprint : {stored.Software, stored.IP, stored.KB, stored.Roles}) {
    EXPECT_TRUE(IsFingerprint(fingerprint)) << fingerprint;
  }
  // The report carries the software sorted by name and the addresses by address text.
  auto sent = json::DecodeText<StartupInfo>(backend_.server().RequestsTo(kPath).at(0).body);
  ASSERT_TRUE(sent.has_value());
  std::vector<std::string> names, ips;
  for (const auto& s : sent->MachineInfo.InstalledSoftware) names.push_back(s.Name);
  for (const auto& ip : sent->MachineInfo.IPS) ips.push_back(ip.Ip);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha App", "Legacy", "Zeta Tool"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.8.0.2", "192.168.1.20", "fe80::1c2d:3e4f"}));
}

TEST_F(ManageStartupTest, ExpiryBoundaryIsNotExpired) {
  WriteState({kT - 1440 * 60, "", "", "", ""});
  ASSERT_FALSE(ManageStartupInfo(kState, 1440, At(kT)).error);
  EXPECT_EQ(Submissions(), 0u);
  ASSERT_FALSE(ManageStartupInfo(kState, 1440, At(kT + 1)).error);
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_EQ(ReadState().LastStartupSubmit, kT + 1);

  // A period of 0 submits on every call but within the same second.
  ASSERT_FALSE(ManageStartupInfo(kState, 0, At(kT + 1)).error);
  EXPECT_EQ(Submissions(), 1u);
  ASSERT_FALSE(ManageStartupInfo(kState, 0, At(kT + 2)).error);
  EXPECT_EQ(Submissions(), 2u);
}

struct ChangeCase {
  const char* name;
  void (*change)(Description&);
  bool submits;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public ManageStartupTest, public ::testing::WithParamInterface<ChangeCase> {};

// A first call submits and stores the fingerprints; after the change a second call within
// the period submits again exactly when a fingerprinted part changed.
TEST_P(ChangeTest, SubmitsWithinThePeriodOnlyOnAFingerprintedChange) {
  WriteState({kT - 2 * 86400, "", "", "", ""});
  ASSERT_FALSE(ManageStartupInfo(kState, 1440, At(kT)).error);
  ASSERT_EQ(Submissions(), 1u);
  const StartupInfoState first = ReadState();

  GetParam().change(desc_);
  Describe();
  auto result = ManageStartupInfo(kState, 1440, At(kT + 60));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Submissions(), GetParam().submits ? 2u : 1u);
  EXPECT_EQ(ReadState().LastStartupSubmit, GetParam().submits ? kT + 60 : kT);
  if (!GetParam().submits) {
    EXPECT_EQ(ReadState(), first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeTest,
    ::testing::Values(
        ChangeCase{"Nothing", [](Description&) {}, false},
        ChangeCase{"SoftwareVersion", [](Description& d) { d.software[1].version = "1.1"; }, true},
        ChangeCase{"NewSoftware", [](Description& d) { d.software.push_back({"Beta", "2"}); }, true},
        ChangeCase{"ArchitectureOnly", [](Description& d) { d.software[0].x32 = true; }, false},
        ChangeCase{"PublisherOnly", [](Description& d) { d.software[0].publisher = "Other"; }, false},
        ChangeCase{"NewAddress",
                   [](Description& d) { d.interfaces[1]["addresses"].push_back("10.9.0.1/16"); }, true},
        ChangeCase{"ChangedMac", [](Description& d) { d.interfaces[0]["mac"] = "00:15:5d:0a:0b:0d"; }, true},
        ChangeCase{"MtuOnly", [](Description& d) { d.interfaces[0]["mtu"] = 9000; }, false},
        ChangeCase{"NewHotfix",
                   [](Description& d) {
                     d.hotfixes.insert(d.hotfixes.size() - 1,
                                       R"(,{"Description":"Update","HotFixID":"KB5","InstalledOn":"2023-01-01T00:00:00Z"})");
                   },
                   true},
        ChangeCase{"NewRole",
                   [](Description& d) {
                     d.roles.push_back(R"({"Name":"DNS","DisplayName":"DNS Server","Description":"Names",)"
                                       R"("AdditionalInfo":{"NumericId":13}})");
                   },
                   true},
        ChangeCase{"ProductType", [](Description& d) { d.product_type = 2; }, true},
        ChangeCase{"Sku", [](Description& d) { d.sku = 8; }, true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ManageStartupTest, FailedSubmissionKeepsTheNewFingerprintsAndIsNotRepeated) {
  WriteState({kT - 2 * 86400, "", "", "", ""});
  backend_.server().SetReply(kPath, Reply{.status = 500, .body = "busy\n"});
  auto result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupSubmitFailed);
  EXPECT_TRUE(result.error->text().starts_with("Received a not valid return code from startupinfo service: busy - body: "
                                               "inventory.StartupInfo{"))
      << result.error->text();
  StartupInfoState stored = ReadState();
  EXPECT_EQ(stored.LastStartupSubmit, kT);
  EXPECT_TRUE(IsFingerprint(stored.Software) && IsFingerprint(stored.IP) && IsFingerprint(stored.KB) &&
              IsFingerprint(stored.Roles));

  backend_.server().SetReply(kPath, Reply{.status = 200});
  result = ManageStartupInfo(kState, 1440, At(kT + 60));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(Submissions(), 1u);
}

TEST_F(ManageStartupTest, EnabledMachineSubmitsOverMutualTls) {
  const core::AgentState enabled{"m-1", true, "pc", "production"};
  WriteState({kT - 2 * 86400, "", "", "", ""});
  auto result = ManageStartupInfo(enabled, 1440, At(kT));
  EXPECT_EQ(result.exit_code, kStartupSubmitFailed);  // no key pair yet
  EXPECT_EQ(Submissions(), 0u);

  backend_.InstallAgentCertificate("00042");
  WriteState({kT - 2 * 86400, "", "", "", ""});
  result = ManageStartupInfo(enabled, 1440, At(kT));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(backend_.server().RequestsTo(kPath).at(0).client_common_name, "00042");
}

TEST_F(ManageStartupTest, StateAndCollectionFailuresHaveTheirCodes) {
  // The state directory cannot be created: nothing else happens.
  backend_.machine().WriteFile("C:/ProgramData/OrvakAgent/startup", "a file in the way");
  auto result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupStateWriteFailed);
  EXPECT_TRUE(shell_.Commands().empty());
  std::filesystem::remove(backend_.machine().Path("C:/ProgramData/OrvakAgent/startup"));

  // A state file that does not parse is left as it is and fails every call.
  std::filesystem::create_directories(backend_.machine().Path(kStartupStateDir));
  backend_.machine().WriteFile(kStartupStateFile, R"({"LastStartupSubmit":"soon"})");
  for (int call = 0; call < 2; ++call) {
    result = ManageStartupInfo(kState, 1440, At(kT));
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.exit_code, kStartupStateReadFailed);
  }
  EXPECT_EQ(backend_.machine().ReadFile(kStartupStateFile), R"({"LastStartupSubmit":"soon"})");
  EXPECT_TRUE(shell_.Commands().empty());

  // The inventory cannot be collected: the state stays as it was.
  WriteState({kT - 2 * 86400, "", "", "", ""});
  Answer(kOsCommand, "");
  result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupCollectFailed);
  EXPECT_TRUE(result.error->text().starts_with("error execution PWSH Windows OS discovery: ")) << result.error->text();
  EXPECT_EQ(ReadState().LastStartupSubmit, kT - 2 * 86400);
  EXPECT_EQ(Submissions(), 0u);
}

}  // namespace
}  // namespace orvak::inventory
