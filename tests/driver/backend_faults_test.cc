// The backend fault matrix: every exchange of a run against a server that misbehaves in
// each way a network, a proxy or a hostile backend can. Every case ends within its bounded
// time (retry waits recorded, the stall limit shortened to a second) with an error that
// says what happened, and never loses the machine's identity, never applies a build and
// never reads as "this machine is retired".

#include <gtest/gtest.h>

#include "base/notation.h"

#include <chrono>
#include <functional>
#include <iostream>

#include "backend/agent_conf.h"
#include "backend/certificates.h"
#include "backend/execution_report.h"
#include "base/wait.h"
#include "core/locations.h"
#include "core/settings.h"
#include "inventory/submit_startup.h"
#include "maintenance/update_self.h"
#include "platform/http_transport.h"
#include "tests/support/fault_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

namespace orvak {
namespace {

using testing::Fault;
using namespace std::chrono_literals;

// The host name that each simulated machine resolves to the fault server.
constexpr char kHost[] = "backend.orvak.test";
// The single machine identity for every exchange; its ID m-1 appears in the fault paths below.
const core::AgentState kState{"m-1", true, "pc", "production"};

struct Outcome {
  MaybeError error;
  std::string result;  // what came back besides an error
  // A case fails only if unsafe is set while error is empty.
  bool unsafe = false;  // read as "retired", or a disabling configuration, or a build applied
};

struct Exchange {
  std::string name;
  // The request path on which the server misbehaves. The run function gets the server's base URL
  // and the path of the installed updater.
  std::string fault_path;
  std::function<Outcome(const std::string& base_url, const std::filesystem::path& installed)> run;
};
// Test output names the exchange rather than dumping its bytes.
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

// Digest file and download both call UpdateSelf; they differ in which request is faulted, and an
// error-free replacement is marked unsafe.
const Exchange kExchanges[] = {
    {"activation", "/agent/agent/m-1/certs/latest/",
     [](const std::string&, const std::filesystem::path&) {
       auto r = backend::CheckActivation(kState);
       // A positive activation answer is marked unsafe, so under a fault it must come with an
       // error.
       return Outcome{r.error, r.yes ? "activated" : "not activated", r.yes};
     }},
    {"renewal", "/agent/agent/cert_renew/",
     [](const std::string&, const std::filesystem::path&) { return Outcome{backend::RenewCertificate(), "renewed"}; }},
    {"enabled check", "/agent/agent/m-1/enabled/",
     [](const std::string&, const std::filesystem::path&) {
       auto r = backend::CheckIfEnabled(kState);
       // An error-free not-enabled answer reads as retired.
       return Outcome{r.error, r.enabled ? "enabled" : "not enabled", !r.error && !r.enabled};
     }},
    {"configuration", "/agent/agent/conf/",
     [](const std::string&, const std::filesystem::path&) {
       auto r = backend::GetAgentConf(kState);
       // A configuration that disables this same machine is marked unsafe.
       return Outcome{r.error, DefaultNotation(r.conf),
                      !r.error && !r.conf.Enabled && r.conf.MachineID == kState.MachineID};
     }},
    {"module configuration", "/modules/hello-world/conf",
     [](const std::string& base, const std::filesystem::path&) {
       auto r = backend::RetriveModuleConfig(base + "/modules/hello-world/conf", json::Value{{"template", true}});
       return Outcome{r.error, json::Encode(r.document)};
     }},
    {"report", "/agent/agent/m-1/log/",
     [](const std::string&, const std::filesystem::path&) { return Outcome{backend::PushExecution(kState, 0, {}, std::nullopt), "delivered"}; }},
    {"inventory", "/agent/agent/m-1/startupinfo/windows/",
     [](const std::string&, const std::filesystem::path&) { return Outcome{inventory::SubmitStartupInfo(kState, {}), "submitted"}; }},
    {"digest file", "/windows/orvakagent/production/orvakagent-updater.exe.md5",
     [](const std::string&, const std::filesystem::path&) { return Outcome{maintenance::UpdateSelf(kState), "up to date"}; }},
    {"download", "/windows/orvakagent/production/orvakagent-updater.exe",
     [](const std::string&, const std::filesystem::path&) { return Outcome{maintenance::UpdateSelf(kState), "replaced", true}; }},
};

// Each exchange runs against all fifteen faults in turn.
const Fault kFaults[] = {
    Fault::kRefused,         Fault::kResetMidBody,    Fault::kStallBeforeHead, Fault::kStallMidBody,
    Fault::kSlowDrip,        Fault::kTruncated,       Fault::kHtmlPage,        Fault::kNoContent,
    Fault::kMultipleChoices, Fault::kRedirectLoop,    Fault::kHuge,            Fault::kUnknownCa,
    Fault::kExpiredCertificate, Fault::kInvalidJson,  Fault::kDeepJson,
};

class BackendFaults : public ::testing::TestWithParam<Exchange> {
 protected:
  // A single CA signs the server and client certificates for all cases; it is created before the
  // first case and deleted after the last.
  static void SetUpTestSuite() { ca_ = new testing::TestCa("Fault Matrix CA"); }
  static void TearDownTestSuite() { delete ca_; }
  static testing::TestCa* ca_;
};
testing::TestCa* BackendFaults::ca_ = nullptr;

TEST_P(BackendFaults, EveryFaultEndsInBoundedTimeAndKeepsTheMachineWhole) {
  const Exchange& exchange = GetParam();
  // A response slower than 16 bytes per second over one second counts as stalled. The previous
  // limit is returned and restored at the end.
  const auto previous_stall = platform::SetStallLimitForTesting({.bytes_per_second = 16, .period = 1s});
  const auto previous_settings = core::GetSettings();
  std::vector<std::chrono::milliseconds> waits;
  // Retry waits are recorded instead of slept, so backoff spends no real time and the wait count
  // can be reported.
  SetSleeper([&waits](std::chrono::milliseconds d) { waits.push_back(d); });

  for (Fault fault : kFaults) {
    SCOPED_TRACE(exchange.name + " / " + testing::FaultName(fault));
    // A fresh machine for each fault, with agent directories, the server host, the CA as trusted
    // root, a client identity, the state and an installed build.
    testing::SimMachine machine;
    machine.InstallAgentDirs();
    machine.AddHost(kHost);
    machine.SetTrustedRoots(ca_->cert_pem());
    auto identity = ca_->IssueClient("00042");
    machine.WriteFile(core::kAgentCertFile, identity.chain_pem);
    machine.WriteFile(core::kAgentKeyFile, identity.key_pem);
    machine.WriteState(kState);
    machine.WriteFile(maintenance::kInstalledUpdater, "installed build");
    const std::vector<std::string> kept = {core::kStateFile, core::kAgentCertFile, core::kAgentKeyFile,
                                           maintenance::kInstalledUpdater};
    std::vector<std::string> before;
    // These four files are snapshotted so any change by the failing exchange is caught below.
    for (const auto& file : kept) before.push_back(machine.ReadFile(file));

    testing::FaultServer server(*ca_, kHost, fault, exchange.fault_path);
    // The digest names a build other than the installed one, so the download is reached.
    server.Publish("/windows/orvakagent/production/orvakagent-updater.exe.md5",
                   {.body = R"({"FileName":"orvakagent-updater.exe","MD5":"0123456789abcdef0123456789abcdef"})"});
    core::Settings settings = previous_settings;
    // API and update traffic both go to the fault server.
    settings.api_base_url = settings.update_base_url = server.BaseUrl();
    core::SetSettings(settings);
    waits.clear();

    testing::CoreLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = exchange.run(server.BaseUrl(), machine.Path(maintenance::kInstalledUpdater));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    EXPECT_LT(spent, 30s);
    EXPECT_FALSE(outcome.unsafe && !outcome.error) << outcome.result;
    // State, certificate, key and installed build must be byte-identical afterwards.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(machine.ReadFile(kept[i]), before[i]) << kept[i];
    if (outcome.error) {
      EXPECT_FALSE(outcome.error->text().empty());
      EXPECT_LT(outcome.error->text().size(), 2000u);  // a line for the log, not a reply quoted whole
    }
    std::string said = outcome.error ? "error: " + outcome.error->text() : "ok: " + outcome.result;
    if (said.size() > 160) said = said.substr(0, 157) + "...";
    // One line per case in a fixed pipe-separated layout; messages over 160 characters are cut to
    // 157 plus three dots.
    std::cout << "FAULT-MATRIX|" << exchange.name << "|" << testing::FaultName(fault) << "|" << spent.count()
              << " ms|" << waits.size() << " waits|" << said << "\n";
  }
  // Puts back the real sleeper, settings and stall limit for later suites.
  SetSleeper(nullptr);
  core::SetSettings(previous_settings);
  platform::SetStallLimitForTesting(previous_stall);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, BackendFaults, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<Exchange>& info) {
                           std::string name;
                           // Test names keep only letters and digits, so enabled check becomes
                           // enabledcheck.
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace orvak
