/*
 * Runs a loopback backend made of an error tracker and three TLS servers with certificates from
 * the test CA. Update requests go to Publish, repository requests to ServeRepository and API
 * requests to Answer. Answer rereads the plan file under mu_, then issues certificates, returns
 * the enabled flag, the configuration and module documents, and records posted reports and
 * inventories. The setters, Reports, Inventories and the callbacks share options_ and the recorded
 * bodies through mu_. Free helpers prepare the simulated machine, the package repository and the
 * module documents.
 */
#include "tests/support/loopback_backend.h"

#include <zlib.h>

#include <fstream>

#include "backend/agent_conf.h"
#include "backend/certificates.h"
#include "base/base64.h"
#include "base/digest.h"
#include "core/file_digest.h"
#include "maintenance/update_self.h"
#include "modules/system_monitor/system_monitor.h"
#include "modules/tarnivex_agent/td_agent.h"
#include "modules/tarnivex_agent/vondo.h"
#include "platform/files.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"

namespace orvak::testing {
namespace {

Reply JsonReply(const std::string& body, int status = 200) {
  return Reply{.status = status, .content_type = "application/json", .body = body};
}

std::string ReadText(const std::filesystem::path& path) { return platform::ReadFile(path).value_or(""); }

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// "/agent/agent/<id>/<rest>" → id, when the path has that shape.
bool MatchMachinePath(const std::string& path, const std::string& rest, std::string& id) {
  const std::string prefix = "/agent/agent/";
  // The size check requires at least one character between prefix and suffix. Example:
  // "/agent/agent/ab12/log/" with rest "/log/" yields id "ab12". The id itself may contain
  // slashes.
  if (!path.starts_with(prefix) || !path.ends_with(rest) || path.size() <= prefix.size() + rest.size()) return false;
  id = path.substr(prefix.size(), path.size() - prefix.size() - rest.size());
  return true;
}

}  // namespace

std::string ZlibBase64(std::string_view text) {
  // compressBound gives the worst-case output size. compress2 lowers size to the bytes actually
  // written, and resize trims the buffer to that before base64.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return Base64Encode(out);
}

json::Value SysmonConfigDocument(std::string_view xml) {
  return json::Value{{"data", {{"systemmonitorconf", ZlibBase64(xml)}}}};
}

void PublishModulePackages(const std::filesystem::path& repository_dir, const TestCa& ca) {
  auto publish = [&](std::string_view path, const std::string& content) {
    // Leading slashes are stripped so the path is joined under repository_dir; an absolute path
    // would replace the folder instead of extending it.
    const auto file = repository_dir / std::string(path.substr(path.find_first_not_of('/')));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  };
  auto signed_image = [&](const std::string& payload) { return SignImage(MinimalPeImage(payload), ca); };
  publish(modules::kSysmonRepositoryPath, signed_image(SysmonImagePayload("13.33")));
  publish(modules::tarnivex_agent::kTdAgentInstallerPath, signed_image(TdAgentPackagePayload("4.5.2")));
  const std::string vondo = signed_image(VondoImagePayload("2.3.0"));
  publish(modules::tarnivex_agent::kVondoRepositoryPath, vondo);
  // The digest file uses the sha256sum layout: hex digest, two spaces, file name.
  publish(std::string(modules::tarnivex_agent::kVondoRepositoryPath) + ".sha256",
          Sha256Hex(vondo) + "  TarnivEX-Vondo-signed.exe\n");
  publish("/tools/nsclient/orvakutils-64bit.exe", signed_image(NsClientSetupPayload("0.5.2.35")));
  publish(kQexPackagePath, signed_image(QexClientPackagePayload(kQexClientVersion)));
}

std::map<std::string, json::Value> ModuleDocuments(const std::string& repository_base_url) {
  return {
      {"nsclient", json::Value{{"data",
                                {{"download_uri", repository_base_url + "/tools/nsclient/orvakutils-{{arch}}.exe"},
                                 {"latest_version", "0.5.2.35"},
                                 {"versions_hash", ""}}}}},
      {"vab", json::Value{{"data",
                           {{"IDRS", kQexIdrs},
                            {"download_uri", repository_base_url + "/tools/qex/qexsetup-{{arch}}.msi"},
                            {"latest_version", kQexClientVersion},
                            {"value", kQexConsoleUrl}}}}},
      {"system-monitor",
       SysmonConfigDocument("<Sysmon schemaversion=\"4.83\">\n  <HashAlgorithms>sha256</HashAlgorithms>\n"
                            "  <EventFiltering>\n    <ProcessCreate onmatch=\"exclude\"/>\n  </EventFiltering>\n</Sysmon>\n")},
      {"tarnivex-agent",
       json::Value{{"data", {{"vondoconf", ZlibBase64(R"({"outputs": ["https://logs.orvak.test/ingest"]})")}}}}},
  };
}

void UseDevelopmentPorts(LoopbackBackendOptions& options) {
  // Reuses the build's own URLs, so the servers listen on the ports the built program contacts.
  const auto settings = core::BuildSettings();
  options.api_port = PortOf(settings.api_base_url);
  options.errors_port = PortOf(settings.dsn);
  options.update_port = PortOf(settings.update_base_url);
  options.repository_port = PortOf(settings.repository_base_url);
}

void InstallAgentMachine(const SimMachine& machine, const TestCa& ca, const std::string& machine_id) {
  machine.InstallAgentDirs();
  machine.SetTrustedRoots(ca.cert_pem());
  for (const char* host : {"backend.orvak.test", "errors.orvak.test", "updates.orvak.test", "repo.orvak.test"}) {
    machine.AddHost(host);
  }
  // The installer leaves the identifier and the key; the certificate comes with activation.
  machine.WriteFile("C:/ProgramData/OrvakAgent/.machine_state",
                    R"({"MachineID":")" + machine_id + R"(","Enabled":false,"Name":"DEMO-PC"})");
  // A certificate is issued here only to obtain a private key; the certificate is discarded.
  // Activation later issues a certificate for this same key through existing_key_pem.
  CertRequest key_only;
  key_only.common_name = "key holder";
  machine.WriteFile("C:/ProgramData/OrvakAgent/agent.key", ca.Issue(key_only).key_pem);
}

LoopbackBackend::LoopbackBackend(const TestCa& ca, LoopbackBackendOptions options)
    : ca_(ca), options_(std::move(options)) {
  errors_ = std::make_unique<FakeErrorTracker>(ca_, options_.errors_port);
  auto update_cert = ca_.IssueServer(kUpdatesHost);
  updates_ = std::make_unique<TlsServer>(TlsServerOptions{
      .certificate_chain_pem = update_cert.chain_pem,
      .private_key_pem = update_cert.key_pem,
      .port = options_.update_port,
  });
  // The handlers capture this, so the servers must stop before the members those handlers read are
  // destroyed.
  updates_->SetDefaultHandler([this](const RecordedRequest& r) { return Publish(r); });
  auto repository_cert = ca_.IssueServer(kRepositoryHost);
  repository_ = std::make_unique<TlsServer>(TlsServerOptions{
      .certificate_chain_pem = repository_cert.chain_pem,
      .private_key_pem = repository_cert.key_pem,
      .port = options_.repository_port,
  });
  repository_->SetDefaultHandler([this](const RecordedRequest& r) { return ServeRepository(r); });
  auto server_cert = ca_.IssueServer(kApiHost);
  // Only the API server asks for client certificates, and it accepts connections without one.
  // Routes that need a certificate check client_common_name themselves.
  api_ = std::make_unique<TlsServer>(TlsServerOptions{
      .certificate_chain_pem = server_cert.chain_pem,
      .private_key_pem = server_cert.key_pem,
      .client_ca_pem = ca_.cert_pem(),
      .client_certificate_optional = true,
      .port = options_.api_port,
  });
  api_->SetDefaultHandler([this](const RecordedRequest& r) { return Answer(r); });
}

std::string LoopbackBackend::ApiUrl() const { return api_->Url(kApiHost); }

core::Settings LoopbackBackend::SettingsFor(core::Settings base) const {
  base.api_base_url = ApiUrl();
  base.dsn = errors_->Dsn(kErrorsHost);
  base.update_base_url = updates_->Url(kUpdatesHost);
  base.repository_base_url = repository_->Url(kRepositoryHost);
  return base;
}

void LoopbackBackend::SetModuleDocument(const std::string& module, json::Value document) {
  std::lock_guard lock(mu_);
  options_.module_documents[module] = std::move(document);
}

void LoopbackBackend::SetActiveModules(std::vector<std::string> modules) {
  std::lock_guard lock(mu_);
  options_.active_modules = std::move(modules);
}

void LoopbackBackend::SetMachineEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  options_.machine_enabled = enabled;
}

void LoopbackBackend::ApplyPlan() {
  // A missing or unset plan file leaves options_ unchanged. A file that exists but does not decode
  // throws, and that request gets no answer.
  if (options_.plan_file.empty() || !std::filesystem::exists(options_.plan_file)) return;
  auto plan = json::DecodeText<BackendPlan>(ReadText(options_.plan_file));
  if (!plan) throw std::runtime_error("plan file " + options_.plan_file.string() + ": " + plan.error().text());
  options_.active_modules = plan->active_modules;
  options_.machine_enabled = plan->machine_enabled;
  // Documents in the plan replace those of the same module; modules absent from the plan keep
  // their current documents.
  for (auto& [module, document] : plan->module_documents) options_.module_documents[module] = std::move(document);
}

Reply LoopbackBackend::ServeRepository(const RecordedRequest& r) const {
  // Paths containing ".." are refused before the file system is touched, so no request reaches
  // outside repository_dir.
  if (options_.repository_dir.empty() || r.path.find("..") != std::string::npos) return Reply{.status = 404};
  const auto file = options_.repository_dir / r.path.substr(r.path.find_first_not_of('/'));
  if (!std::filesystem::is_regular_file(file)) return Reply{.status = 404, .body = "no such package"};
  return Reply{.status = 200, .content_type = "application/octet-stream", .body = ReadText(file)};
}

std::vector<std::string> LoopbackBackend::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<std::string> LoopbackBackend::Inventories() const {
  std::lock_guard lock(mu_);
  return inventories_;
}

void LoopbackBackend::OnReport(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  on_report_ = std::move(callback);
}

void LoopbackBackend::OnInventory(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  on_inventory_ = std::move(callback);
}

Reply LoopbackBackend::Publish(const RecordedRequest& r) const {
  const std::string prefix = "/windows/orvakagent/";
  const std::string exe = "/orvakagent-updater.exe";
  if (!r.path.starts_with(prefix) || options_.publish_dir.empty()) return Reply{.status = 404};
  std::string rest = r.path.substr(prefix.size());
  // Example: "/windows/orvakagent/beta/orvakagent-updater.exe.md5" gives rest
  // "beta/orvakagent-updater.exe" with digest set, and channel "beta". A channel containing '/' is
  // refused.
  bool digest = rest.ends_with(exe + ".md5");
  if (digest) rest.resize(rest.size() - 4);
  if (!rest.ends_with(exe)) return Reply{.status = 404};
  const std::string channel = rest.substr(0, rest.size() - exe.size());
  if (channel.find('/') != std::string::npos || channel.find("..") != std::string::npos) return Reply{.status = 404};
  const auto build = options_.publish_dir / channel / "orvakagent-updater.exe";
  if (!std::filesystem::is_regular_file(build)) return Reply{.status = 404, .body = "nothing published"};
  if (digest) {
    auto md5 = core::HashFileMD5(build);
    if (!md5) return Reply{.status = 500, .body = md5.error().text()};
    // The digest request gets a JSON record naming the file and its MD5, not the raw hash.
    return JsonReply(json::EncodeRecord(maintenance::MD5Check{"orvakagent-updater.exe", *md5}));
  }
  return Reply{.status = 200, .content_type = "application/octet-stream", .body = ReadText(build)};
}

Reply LoopbackBackend::IssueCertificate(const std::string& common_name) {
  // The certificate reuses the key the installer left on the simulated machine. Without that key
  // the request fails with 409 rather than creating a new key.
  const std::string key = ReadText(options_.machine_root / "C/ProgramData/OrvakAgent/agent.key");
  if (key.empty()) return Reply{.status = 409, .body = "the machine has no key"};
  CertRequest request;
  request.common_name = common_name;
  // The validity starts one minute in the past, so it has begun when the reply arrives. With the
  // default 190 days it ends 190 days less one minute from now.
  request.not_before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  request.not_after = request.not_before + options_.certificate_lifetime;
  request.usage = CertUsage::kClient;
  request.existing_key_pem = key;
  IssuedCert cert = ca_.Issue(request);
  backend::AgentCertificate bundle{"cert-" + common_name, ca_.cert_pem(), cert.cert_pem, ca_.cert_pem(), ApiUrl()};
  return JsonReply(json::EncodeRecord(bundle));
}

Reply LoopbackBackend::Answer(const RecordedRequest& r) {
  {
    std::lock_guard lock(mu_);
    ApplyPlan();
  }
  std::string machine;
  if (r.method == "GET" && MatchMachinePath(r.path, "/certs/latest/", machine)) {
    // Activation answers 404 until activation_ready is set. Once set, the certificate is issued
    // for pelagora_id, whatever machine id appears in the path.
    if (!options_.activation_ready) return Reply{.status = 404, .body = "not activated"};
    return IssueCertificate(options_.pelagora_id);
  }
  if (r.method == "GET" && r.path == "/agent/agent/cert_renew/") {
    // Renewal issues a certificate for the same common name the client presented, so one machine
    // keeps its identity across renewals.
    if (r.client_common_name.empty()) return Reply{.status = 401, .body = "client certificate required"};
    return IssueCertificate(r.client_common_name);
  }
  if (r.method == "GET" && MatchMachinePath(r.path, "/enabled/", machine)) {
    std::lock_guard lock(mu_);
    return JsonReply(json::EncodeRecord(backend::MachineEnabled{options_.machine_enabled}));
  }
  if (r.method == "GET" && r.path == "/agent/agent/conf/") {
    if (r.client_common_name.empty()) return Reply{.status = 401, .body = "client certificate required"};
    backend::AgentBackendConf conf;
    conf.MachineID = r.Header("OrvakAgent-MachineID");
    // stoll drops leading zeros. Example: the default "00042" becomes 42.
    conf.PelagoraID = std::stoll(options_.pelagora_id);
    std::lock_guard lock(mu_);
    conf.Enabled = options_.machine_enabled;
    conf.AgentChannel = options_.agent_channel;
    conf.SubmitStartupMinute = options_.submit_startup_minute;
    for (const auto& name : options_.active_modules) {
      // Each active module points at this API's /modules/<name>/ route, which serves the document
      // below.
      conf.ActiveModules.push_back({name, name + " module", ApiUrl() + "/modules/" + name + "/"});
    }
    return JsonReply(json::EncodeRecord(conf));
  }
  if (r.method == "GET" && r.path.starts_with("/modules/") && r.path.ends_with("/")) {
    if (r.client_common_name.empty()) return Reply{.status = 401, .body = "client certificate required"};
    // Nine characters of "/modules/" and the trailing slash are cut. Example: "/modules/vab/"
    // becomes "vab".
    const std::string name = r.path.substr(9, r.path.size() - 10);
    std::lock_guard lock(mu_);
    if (auto it = options_.module_documents.find(name); it != options_.module_documents.end()) {
      return JsonReply(json::Encode(it->second));
    }
    // A stored document takes precedence. hello-world falls back to a message document; any other
    // unknown module gets 404.
    if (name == "hello-world") return JsonReply(json::Encode(json::Value{{"data", {{"message", options_.hello_message}}}}));
    return Reply{.status = 404, .body = "no such module"};
  }
  if (r.method == "POST" && MatchMachinePath(r.path, "/log/", machine)) {
    // The callback is copied under the lock and run after the lock is released. A callback that
    // calls Reports or a setter would otherwise deadlock on mu_.
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard lock(mu_);
      reports_.push_back(r.body);
      callback = on_report_;
    }
    if (callback) callback(r.body);
    return Reply{.status = 201};
  }
  if (r.method == "PUT" && MatchMachinePath(r.path, "/startupinfo/windows/", machine)) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard lock(mu_);
      inventories_.push_back(r.body);
      callback = on_inventory_;
    }
    if (callback) callback(r.body);
    return Reply{.status = 200};
  }
  return Reply{.status = 404, .body = "no such endpoint"};
}

}  // namespace orvak::testing
