/*
 * Builds a test CA and a simulated machine that trusts it and resolves backend.orvak.test, plus a
 * TLS server with a certificate from that CA that accepts client certificates without requiring
 * them. The process settings are pointed at that server, and retry sleeps are recorded into a
 * shared list instead of spent; the destructor undoes both. Agent certificates are issued on
 * demand and written to the files the agent reads.
 */
#include "tests/support/backend_fixture.h"

#include "base/wait.h"
#include "core/locations.h"

namespace orvak::testing {

BackendFixture::BackendFixture()
    : ca_("Orvak Backend Test CA"), waits_(std::make_shared<std::vector<std::chrono::milliseconds>>()) {
  machine_.InstallAgentDirs();
  machine_.AddHost("backend.orvak.test");
  machine_.SetTrustedRoots(ca_.cert_pem());
  auto server_cert = ca_.IssueServer("backend.orvak.test");
  server_ = std::make_unique<TlsServer>(TlsServerOptions{
      .certificate_chain_pem = server_cert.chain_pem,
      .private_key_pem = server_cert.key_pem,
      .client_ca_pem = ca_.cert_pem(),
      .client_certificate_optional = true,
  });
  previous_settings_ = core::GetSettings();
  core::Settings settings = previous_settings_;
  settings.api_base_url = server_->Url("backend.orvak.test");
  core::SetSettings(settings);
  auto waits = waits_;
  // The sleeper holds its own copy of the shared pointer, so the list stays alive for as long as
  // the installed sleeper does.
  SetSleeper([waits](std::chrono::milliseconds d) { waits->push_back(d); });
}

BackendFixture::~BackendFixture() {
  // Undoes the constructor: the recording sleeper is removed, then the settings saved before the
  // change are restored.
  SetSleeper(nullptr);
  core::SetSettings(previous_settings_);
}

void BackendFixture::InstallAgentCertificate(const std::string& common_name) {
  auto cert = ca_.IssueClient(common_name);
  machine_.WriteFile(core::kAgentCertFile, cert.chain_pem);
  machine_.WriteFile(core::kAgentKeyFile, cert.key_pem);
}

void BackendFixture::InstallAgentCertificate(const std::string& common_name,
                                             std::chrono::system_clock::time_point not_before,
                                             std::chrono::system_clock::time_point not_after) {
  auto cert = ca_.IssueClient(common_name, not_before, not_after);
  machine_.WriteFile(core::kAgentCertFile, cert.chain_pem);
  machine_.WriteFile(core::kAgentKeyFile, cert.key_pem);
}

}  // namespace orvak::testing
