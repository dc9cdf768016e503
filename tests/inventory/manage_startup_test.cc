/*
 * Exercises ManageStartupInfo. It reads a state file holding the last submission time and four
 * fingerprints, then collects the inventory through real PowerShell over a simulated machine. It
 * submits to a fake backend at kPath when the period has run out or a fingerprinted part changed,
 * then writes the state back. A Description holds the machine's records and Describe writes them
 * out, so a case edits desc_ and calls Describe again. StartupClock pins the time and the first
 * call's offset, while WriteState, ReadState, Submissions and Logged check what a call left
 * behind.
 */
#include "inventory/manage_startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/log.h"
#include "inventory/collect.h"
#include "inventory/startup_hash.h"
#include "inventory/startup_state.h"
#include "platform/paths.h"
#include "shell/execute_shell.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/real_powershell.h"

namespace orvak::inventory {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::Reply;

// Submissions are answered and counted at this path, which carries the same m-1 as kState.
constexpr char kPath[] = "/agent/agent/m-1/startupinfo/windows/";
// Every clock below is pinned relative to this value. Periods are in minutes, so 1440 is 86400
// seconds.
constexpr int64_t kT = 1'700'000'000;  // "now" of the tests, Unix seconds
// The second field is false here. EnabledMachineSubmitsOverMutualTls sets it true to check the
// client certificate.
const core::AgentState kState{"m-1", false, "pc", "production"};

// One Uninstall entry. x32 puts it under the Wow6432Node view, and publisher has a default, so
// most programs need only a name and a version.
struct Program {
  std::string name;
  std::string version;
  bool x32 = false;
  std::string publisher = "Maker";
};

// The simulated machine's records; tests change a piece and describe it again.
struct Description {
  // Not in name order, so a report sorted by name differs from this order.
  std::vector<Program> software{{"Zeta Tool", "2.1"}, {"Alpha App", "1.0"}, {"Legacy", "0.9", true}};
  // Ethernet0 has two addresses and Tunnel one, three address entries in all.
  json::Value interfaces = json::Value::parse(R"([
      {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c", "flags": ["up", "running"],
       "addresses": ["192.168.1.20/24", "fe80::1c2d:3e4f/64"]},
      {"name": "Tunnel", "mtu": 1280, "flags": [], "addresses": ["10.8.0.2/30"]}])");
  // Listed newer first, and the report keeps this order.
  json::Value hotfixes = json::Value::parse(R"([
      {"Description": "Update", "HotFixID": "KB5012170", "InstalledOn": "2022-08-10T00:00:00Z"},
      {"Description": "Update", "HotFixID": "KB4589208", "InstalledOn": "2021-03-02T00:00:00Z"}])");
  json::Value features = json::Value::parse(R"([
      {"Name": "FileAndStorage-Services", "DisplayName": "File and Storage Services", "Description": "Storage",
       "InstallState": "Installed", "AdditionalInfo": {"NumericId": 481}},
      {"Name": "Web-Server", "DisplayName": "Web Server", "Description": "Hosts web sites",
       "InstallState": "Installed", "AdditionalInfo": {"NumericId": 2}}])");
  // The single Win32_OperatingSystem instance, which Describe wraps in a one-entry array.
  json::Value os = json::Value::parse(R"({"Version": "10.0.17763", "Caption": "Windows Server", "ProductType": 3,
                                          "OperatingSystemSKU": 7})");
  std::string domain = "corp.test";
};

// The inventory's commands run in real PowerShell over the machine's records. Each collection
// costs seven PowerShell starts, so every case collects as few times as it can.
class ManageStartupTest : public ::testing::Test {
 protected:
  // The records are written first so the fingerprints and every collection see the described
  // machine. The server answers 200 at kPath unless a case replaces the reply.
  ManageStartupTest() {
    Describe();
    backend_.server().SetReply(kPath, Reply{.status = 200});
  }

  // Abandoned shell workers must be done before the machine folder goes away.
  void TearDown() override {
    // Polls every 50 ms at most 1200 times, which is 60 seconds, then fails the case if a worker
    // is still running.
    for (int i = 0; i < 1200 && shell::RunningShellWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell::RunningShellWorkers(), 0u);
  }

  void Describe() {
    const auto& m = backend_.machine();
    // 7200000 ms is two hours since boot. The boot moment comes from this record, and
    // FirstCallOffsetIsDrawnWithinElevenHours empties it to make collection fail.
    m.WriteMachineFile("uptime.json", R"({"tick_count_ms": 7200000})");
    m.WriteMachineFile("interfaces.json", desc_.interfaces.dump());
    json::Value registry = json::Value::object();
    // Single backslashes here, since dump escapes them in the JSON text.
    const std::string x64 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::string x32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    registry[x64] = json::Value::object();
    registry[x32] = json::Value::object();
    // Keys are key0, key1 and so on by position, so a program keeps its key name when it moves
    // between views.
    for (size_t i = 0; i < desc_.software.size(); ++i) {
      const Program& p = desc_.software[i];
      registry[(p.x32 ? x32 : x64) + "\\key" + std::to_string(i)] = {
          {"DisplayName", p.name}, {"DisplayVersion", p.version}, {"Publisher", p.publisher}};
    }
    m.WriteMachineFile("registry.json", registry.dump());
    // Each WMI class holds one instance, the form that GetWindowsVersion accepts.
    json::Value wmi = {{"Win32_OperatingSystem", json::Value::array({desc_.os})},
                       {"Win32_ComputerSystem", json::Value::array({{{"Domain", desc_.domain},
                                                                     {"Manufacturer", "Maker"},
                                                                     {"Model", "Model"}}})},
                       {"Win32_BIOS", json::Value::array({{{"SerialNumber", "VM-1"}}})}};
    m.WriteMachineFile("wmi.json", wmi.dump());
    m.WriteMachineFile("hotfixes.json", desc_.hotfixes.dump());
    m.WriteMachineFile("features.json", desc_.features.dump());
  }

  // Pins now to the given second and the first call's offset to the given hours, so the backdated
  // stamp can be checked exactly.
  static StartupClock At(int64_t unix_seconds, int64_t first_offset_hours = 0) {
    return StartupClock{.now = [unix_seconds] { return system_clock::time_point(seconds(unix_seconds)); },
                        .first_offset_hours = [first_offset_hours] { return first_offset_hours; }};
  }

  // The fingerprints of the machine as first described, from one collection shared by the
  // cases, stamped `when`.
  StartupInfoState Described(int64_t when) {
    // This function-local static outlives each fixture and keeps the first collection's
    // fingerprints for every case in the process. The first call must therefore happen while desc_
    // is unedited, which each case ensures by calling Described before any change.
    static std::optional<StartupInfoState> fingerprints;
    if (!fingerprints) {
      auto info = CollectStartupInfo(kState);
      EXPECT_TRUE(info.has_value()) << info.error().text();
      // A failed collection leaves the cache empty and returns a default state once the failure is
      // recorded.
      if (!info) return {};
      // Hashed at the real current time, but the stamp is replaced below, so only the fingerprints
      // carry over.
      fingerprints = CalcStartupHash(*info, system_clock::now()).value();
    }
    // Copied, so stamping leaves the cached fingerprints unchanged.
    StartupInfoState state = *fingerprints;
    state.LastStartupSubmit = when;
    return state;
  }

  void WriteState(const StartupInfoState& state) {
    // Stores the state in the file's own encoding, so a case can start from any stamp and
    // fingerprints.
    backend_.machine().WriteFile(kStartupStateFile, json::EncodeRecord(state));
  }
  StartupInfoState ReadState() {
    // A decode failure fails the case and yields a default state.
    auto state = json::DecodeText<StartupInfoState>(backend_.machine().ReadFile(kStartupStateFile));
    EXPECT_TRUE(state.has_value());
    return state.value_or(StartupInfoState{});
  }
  // Counts every request the server received at kPath, whatever reply it got.
  size_t Submissions() { return backend_.server().RequestsTo(kPath).size(); }

  bool Logged(const std::string& message) const {
    // Each captured line is parsed as JSON and matched exactly on its msg field, so the expected
    // texts keep their trailing space.
    for (const auto& line : capture_.Lines()) {
      auto entry = json::Parse(line);
      if (entry && entry->value("msg", "") == message) return true;
    }
    return false;
  }

  testing::BackendFixture backend_;
  testing::RealPowerShell shell_{backend_.machine()};
  testing::CoreLogCapture capture_;
  Description desc_;
};

// Checks only the form: 32 lower-case hex characters.
bool IsFingerprint(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Until the first submission no fingerprint is known, so nothing counts as changed.
TEST_F(ManageStartupTest, FirstCallBackdatesTheStateAndSkips) {
  // Nothing of the data directory exists yet: the state directory comes with its parents.
  std::filesystem::remove_all(backend_.machine().Path("C:/ProgramData"));
  // This is a 1440-minute period with a 7-hour offset. The state is stamped kT - 25200 =
  // 1699974800, which is inside the period, so nothing is submitted.
  auto result = ManageStartupInfo(kState, 1440, At(kT, 7));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(backend_.machine().ReadFile(kStartupStateFile),
            R"({"LastStartupSubmit":)" + std::to_string(kT - 7 * 3600) + R"(,"Software":"","IP":"","KB":"","Roles":""})");
  EXPECT_TRUE(Logged("Skipping submit startup info "));
  EXPECT_FALSE(Logged("Submitting startup info "));
  EXPECT_EQ(Submissions(), 0u);
}

TEST_F(ManageStartupTest, FirstCallOffsetIsDrawnWithinElevenHours) {
  // Without a boot moment the collection fails before any PowerShell start; the state is
  // made before it.
  backend_.machine().WriteMachineFile("uptime.json", "{}");
  // kT + 12345 = 1700012345, and the clock below adds 777 ns.
  const int64_t now = kT + 12345;
  // No first_offset_hours is set, so the offset is drawn. The drawn offset is at most 11 hours,
  // inside the 1440-minute period, yet the call still returns kStartupCollectFailed. So collection
  // runs on a first call too.
  auto result = ManageStartupInfo(kState, 1440, StartupClock{.now = [now] {
                                    return system_clock::time_point(std::chrono::nanoseconds(now * 1'000'000'000 + 777));
                                  }});
  EXPECT_EQ(result.exit_code, kStartupCollectFailed);
  EXPECT_TRUE(shell_.Starts().empty());
  const int64_t stored = ReadState().LastStartupSubmit;
  EXPECT_LE(stored, now);
  EXPECT_GE(stored, now - 11 * 3600);
  // The stored time is a whole number of hours before now in seconds, so the 777 ns are dropped.
  EXPECT_EQ((now - stored) % 3600, 0);
}

TEST_F(ManageStartupTest, FirstCallWithAPeriodShorterThanTheOffsetSubmitsAtOnce) {
  // A 240-minute period is shorter than the 5-hour backdating, so the first call finds it run out,
  // submits, and stamps kT.
  auto result = ManageStartupInfo(kState, 4 * 60, At(kT, 5));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_TRUE(Logged("Submitting startup info "));
  StartupInfoState stored = ReadState();
  EXPECT_EQ(stored.LastStartupSubmit, kT);
  // Each of the four fingerprints is now a 32-character hex text.
  for (const auto& fingerprint : {stored.Software, stored.IP, stored.KB, stored.Roles}) {
    EXPECT_TRUE(IsFingerprint(fingerprint)) << fingerprint;
  }
  // The report carries the software sorted by name, the addresses by address text, and what
  // PowerShell read of the machine's classes.
  auto sent = json::DecodeText<StartupInfo>(backend_.server().RequestsTo(kPath).at(0).body);
  ASSERT_TRUE(sent.has_value());
  std::vector<std::string> names, ips, kbs, roles;
  for (const auto& s : sent->MachineInfo.InstalledSoftware) names.push_back(s.Name);
  for (const auto& ip : sent->MachineInfo.IPS) ips.push_back(ip.Ip);
  for (const auto& kb : sent->WindowsInfo.KBs) kbs.push_back(kb.Name);
  for (const auto& role : sent->WindowsInfo.EnabledRoles) roles.push_back(role.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha App", "Legacy", "Zeta Tool"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.8.0.2", "192.168.1.20", "fe80::1c2d:3e4f"}));
  EXPECT_EQ(kbs, (std::vector<std::string>{"KB5012170", "KB4589208"}));
  EXPECT_EQ(roles, (std::vector<std::string>{"FileAndStorage-Services", "Web-Server"}));
  // The domain keeps PowerShell's trailing \r\n, as GetWmiInfo returns it.
  EXPECT_EQ(sent->MachineInfo.Domain, "corp.test\r\n");
  EXPECT_EQ(sent->WindowsInfo.OsProductType, 3);
  EXPECT_EQ(sent->WindowsInfo.OperatingSystemSKU, 7);
}

// The boundary itself is not expired (the unfingerprinted changes below); one second past it is.
TEST_F(ManageStartupTest, OneSecondPastThePeriodSubmitsAnUnchangedMachine) {
  // Stamped 86400 seconds before kT. A call at kT + 1 comes 86401 seconds later, past the period,
  // so the unchanged machine is submitted and only the stamp moves.
  WriteState(Described(kT - 1440 * 60));
  auto result = ManageStartupInfo(kState, 1440, At(kT + 1));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_EQ(ReadState(), Described(kT + 1));
}

// A label for the test name and printing, an edit of the description, and whether the edited
// machine must be submitted.
struct ChangeCase {
  const char* name;
  void (*change)(Description&);
  bool submits;
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public ManageStartupTest, public ::testing::WithParamInterface<ChangeCase> {};

// The state holds the described machine's fingerprints, stored exactly one period ago: a call
// submits exactly when a fingerprinted part changed.
TEST_P(ChangeTest, SubmitsWithinThePeriodOnlyOnAFingerprintedChange) {
  // Taken before the edit, so it holds the first-described machine's fingerprints, stamped one
  // period before kT.
  const StartupInfoState stored = Described(kT - 1440 * 60);
  WriteState(stored);
  GetParam().change(desc_);
  // Writes the edited records out so that the collection inside the call sees them.
  Describe();
  // This is exactly one period after the stamp, which does not count as run out, so only a
  // fingerprint change can cause a submission.
  auto result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Submissions(), GetParam().submits ? 1u : 0u);
  if (GetParam().submits) {
    EXPECT_EQ(ReadState().LastStartupSubmit, kT);
  } else {
    // Without a submission, the state file is left as it was.
    EXPECT_EQ(ReadState(), stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeTest,
    ::testing::Values(
        // Together, so that one collection shows that none of them (nor no change at all)
        // counts.
        ChangeCase{"UnfingerprintedParts",
                   [](Description& d) {
                     // Moving a program to the 32-bit view does not change what is fingerprinted.
                     d.software[0].x32 = true;
                     // Neither does a new publisher.
                     d.software[1].publisher = "Other";
                     // Nor does a new MTU.
                     d.interfaces[0]["mtu"] = 9000;
                     // A hotfix without a date is dropped by the collector, so it never reaches
                     // the fingerprints.
                     d.hotfixes.push_back({{"Description", "Update"}, {"HotFixID", "KB5"}, {"InstalledOn", nullptr}});
                     // Fax is only Available, so the role collector drops it.
                     d.features.push_back({{"Name", "Fax"}, {"DisplayName", "Fax Server"}, {"Description", "Fax"},
                                           {"InstallState", "Available"}, {"AdditionalInfo", {{"NumericId", 9}}}});
                     // A caption change causes no submission, while the Sku case's SKU change
                     // does.
                     d.os["Caption"] = "Windows Server Datacenter";
                     // A domain change causes no submission either.
                     d.domain = "other.test";
                   },
                   false},
        ChangeCase{"SoftwareVersion", [](Description& d) { d.software[1].version = "1.1"; }, true},
        ChangeCase{"NewAddress",
                   [](Description& d) { d.interfaces[1]["addresses"].push_back("10.9.0.1/16"); }, true},
        ChangeCase{"NewHotfix",
                   [](Description& d) {
                     // A dated hotfix is collected, so the hotfix list changes.
                     d.hotfixes.push_back(
                         {{"Description", "Update"}, {"HotFixID", "KB5"}, {"InstalledOn", "2023-01-01T00:00:00Z"}});
                   },
                   true},
        ChangeCase{"NewRole",
                   [](Description& d) {
                     // Installed, so it is kept as a new role.
                     d.features.push_back({{"Name", "DNS"}, {"DisplayName", "DNS Server"}, {"Description", "Names"},
                                           {"InstallState", "Installed"}, {"AdditionalInfo", {{"NumericId", 13}}}});
                   },
                   true},
        ChangeCase{"Sku", [](Description& d) { d.os["OperatingSystemSKU"] = 8; }, true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ManageStartupTest, FailedSubmissionKeepsTheNewFingerprints) {
  // Stamped two days (172800 seconds) before kT, beyond the 86400-second period, so the call
  // collects and submits. The four fingerprints follow LastStartupSubmit in the aggregate.
  WriteState({kT - 2 * 86400, "", "", "", ""});
  // The server refuses with status 500 and a body of busy plus a newline.
  backend_.server().SetReply(kPath, Reply{.status = 500, .body = "busy\n"});
  auto result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupSubmitFailed);
  // The reply body appears without its newline, followed by a rendering of the report that was
  // sent.
  EXPECT_TRUE(result.error->text().starts_with("Received a not valid return code from startupinfo service: busy - body: "
                                               "inventory.StartupInfo{"))
      << result.error->text();
  // Not repeated on the next call within the period: the state is that of a submission.
  EXPECT_EQ(ReadState(), Described(kT));
}

TEST_F(ManageStartupTest, EnabledMachineSubmitsOverMutualTls) {
  // Same as kState but with the second field true.
  const core::AgentState enabled{"m-1", true, "pc", "production"};
  // With this certificate installed, the server sees 00042 as the client's common name.
  backend_.InstallAgentCertificate("00042");
  WriteState({kT - 2 * 86400, "", "", "", ""});
  auto result = ManageStartupInfo(enabled, 1440, At(kT));
  ASSERT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(backend_.server().RequestsTo(kPath).at(0).client_common_name, "00042");
}

TEST_F(ManageStartupTest, StateAndCollectionFailuresHaveTheirCodes) {
  // The state directory cannot be created: nothing else happens.
  backend_.machine().WriteFile("C:/ProgramData/OrvakAgent/startup", "a file in the way");
  // A file sits where the state directory must go, so the call fails with kStartupStateWriteFailed
  // and runs no PowerShell command.
  auto result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupStateWriteFailed);
  EXPECT_TRUE(shell_.Commands().empty());
  // Removes the obstruction before the next step.
  std::filesystem::remove(backend_.machine().Path("C:/ProgramData/OrvakAgent/startup"));

  // A state file that does not parse is left as it is and fails every call.
  std::filesystem::create_directories(backend_.machine().Path(kStartupStateDir));
  // A text LastStartupSubmit does not decode. Each call fails with kStartupStateReadFailed, runs
  // no command and leaves the file untouched, so the failure repeats.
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
  // No operating system class: the first command fails.
  backend_.machine().WriteMachineFile("wmi.json", R"({"Win32_BIOS": [{"SerialNumber": "VM-1"}]})");
  // The state is two days old, so only the failed collection keeps the call from submitting.
  result = ManageStartupInfo(kState, 1440, At(kT));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exit_code, kStartupCollectFailed);
  EXPECT_TRUE(result.error->text().starts_with("error execution PWSH Windows OS discovery: ")) << result.error->text();
  // The stamp stays two days old, still past the period.
  EXPECT_EQ(ReadState().LastStartupSubmit, kT - 2 * 86400);
  EXPECT_EQ(Submissions(), 0u);
  // The OS command is the only one run, so collection stops at the first failing command.
  EXPECT_EQ(shell_.Commands(), std::vector<std::string>{kOsCommand});
}

}  // namespace
}  // namespace orvak::inventory
