#pragma once

// A loopback backend that behaves like the real one, for end-to-end tests and the demo:
// the management API (activation and renewal issue certificates from its CA for the
// machine's own key, a configuration, reports and inventories received and kept), module
// configuration documents, and the error tracker. HTTPS throughout, client certificates
// checked against its CA.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/settings.h"
#include "tests/support/fake_error_tracker.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak::testing {

struct LoopbackBackendOptions {
  std::filesystem::path machine_root;  // the simulated machine served; its agent.key is the machine's key
  int api_port = 0;                    // 0: ephemeral
  int errors_port = 0;
  int update_port = 0;
  int repository_port = 0;
  // The update server publishes <publish_dir>/<channel>/orvakagent-updater.exe with its digest
  // file; a channel without a build answers 404.
  std::filesystem::path publish_dir;
  std::string pelagora_id = "00042";
  bool activation_ready = true;  // certs/latest answers 404 while false
  std::chrono::seconds certificate_lifetime = std::chrono::days(190);
  bool machine_enabled = true;  // the configuration's and the enabled endpoint's answer
  std::string agent_channel = "production";
  int64_t submit_startup_minute = 60;
  std::vector<std::string> active_modules = {"hello-world"};
  std::string hello_message = "hello from the loopback backend";
  // Module configuration documents by module name, served at /modules/<name>/ over mutual
  // TLS (hello-world has its own default).
  std::map<std::string, json::Value> module_documents;
  // The package repository serves the files under this folder by their relative paths
  // (GET and HEAD); empty: every path answers 404.
  std::filesystem::path repository_dir;
  // When set, a plan file ({"active_modules": [...], "machine_enabled": true,
  // "module_documents": {"name": {...}}}) read before each answer, so that a script changes
  // what the next run is told; its documents replace those of the same modules.
  std::filesystem::path plan_file;
};

// What a plan file tells the backend.
struct BackendPlan {
  std::vector<std::string> active_modules;
  bool machine_enabled = true;
  std::map<std::string, json::Value> module_documents;
};

constexpr auto DescribeRecord(std::type_identity<BackendPlan>) {
  return record::Describe("testing.BackendPlan",
                          record::Field{"active_modules", "ActiveModules", &BackendPlan::active_modules},
                          record::Field{"machine_enabled", "MachineEnabled", &BackendPlan::machine_enabled},
                          record::Field{"module_documents", "ModuleDocuments", &BackendPlan::module_documents});
}

// base64 of a zlib stream of `text`: how module configuration documents carry files.
std::string ZlibBase64(std::string_view text);
// The system monitor module's document for this Sysmon configuration.
json::Value SysmonConfigDocument(std::string_view xml);

// The patch client's package in the repository and the values its document gives.
inline constexpr char kQexPackagePath[] = "/tools/qex/qexsetup-64bit.msi";
inline constexpr char kQexClientVersion[] = "3.1.0.7";
inline constexpr char kQexIdrs[] = "DEMO-IDRS-0042";
inline constexpr char kQexConsoleUrl[] = "https://qex.orvak.test/QEXConsoleWS/Service.svc";

// Signed builds of the tools that the modules install (Sysmon, td-agent, the endpoint
// component with its digest file, the monitoring agent's setup, the patch client's MSI
// package), written under `repository_dir` by their repository paths.
void PublishModulePackages(const std::filesystem::path& repository_dir, const TestCa& ca);
// A configuration document for each module that takes one besides hello-world: a Sysmon
// configuration, a log-shipping configuration for the endpoint component, the monitoring
// agent's installer and the patch client's package at `repository_base_url`.
std::map<std::string, json::Value> ModuleDocuments(const std::string& repository_base_url);
// What the machine's PowerShell answers to the operating system's architecture query.
inline constexpr char kArchitectureAnswer[] = "OSArchitecture  \r\n64-bit          \r\n\r\n";

// Makes `machine` a freshly installed agent machine for a backend with this CA: the agent's
// directories, a state file with `machine_id` (not enabled, no channel yet), the machine's
// private key, hosts-file entries for the backend's names and the CA as trusted root.
void InstallAgentMachine(const SimMachine& machine, const TestCa& ca, const std::string& machine_id);

// The fixed development ports of the build's settings (API, error tracker, update server),
// the ones the built program talks to.
void UseDevelopmentPorts(LoopbackBackendOptions& options);

class LoopbackBackend {
 public:
  // The host names it answers to; the simulated machine's hosts file maps them to loopback.
  static constexpr char kApiHost[] = "backend.orvak.test";
  static constexpr char kErrorsHost[] = "errors.orvak.test";
  static constexpr char kUpdatesHost[] = "updates.orvak.test";
  static constexpr char kRepositoryHost[] = "repo.orvak.test";

  LoopbackBackend(const TestCa& ca, LoopbackBackendOptions options);

  TlsServer& api() { return *api_; }
  FakeErrorTracker& errors() { return *errors_; }
  TlsServer& updates() { return *updates_; }
  TlsServer& repository() { return *repository_; }
  std::string ApiUrl() const;
  // Settings that point the program at this backend.
  core::Settings SettingsFor(core::Settings base) const;

  // Bodies of the execution reports and inventories received, in order.
  std::vector<std::string> Reports() const;
  std::vector<std::string> Inventories() const;
  // Called with each report body as it arrives (the demo prints them).
  void OnReport(std::function<void(const std::string&)> callback);
  void OnInventory(std::function<void(const std::string&)> callback);

  // Changes what later runs are told (between runs of one machine).
  void SetModuleDocument(const std::string& module, json::Value document);
  void SetActiveModules(std::vector<std::string> modules);
  // false: the machine is retired (the enabled reply and the configuration say so).
  void SetMachineEnabled(bool enabled);

 private:
  Reply Answer(const RecordedRequest& request);
  Reply IssueCertificate(const std::string& common_name);
  Reply Publish(const RecordedRequest& request) const;
  Reply ServeRepository(const RecordedRequest& request) const;
  void ApplyPlan();  // with mu_ held

  TestCa ca_;
  LoopbackBackendOptions options_;
  mutable std::mutex mu_;
  std::vector<std::string> reports_;
  std::vector<std::string> inventories_;
  std::function<void(const std::string&)> on_report_;
  std::function<void(const std::string&)> on_inventory_;
  std::unique_ptr<FakeErrorTracker> errors_;
  std::unique_ptr<TlsServer> updates_;
  std::unique_ptr<TlsServer> repository_;
  std::unique_ptr<TlsServer> api_;  // last: stopped before the members its handler uses
};

}  // namespace orvak::testing
