/*
 * Connects a simulated machine to a loopback HTTPS file server it trusts. The constructor maps the
 * host names on the machine and sets the test CA as its root, then starts the server with a
 * certificate from that CA. Publish then adds replies by path.
 */
#include "tests/support/file_server_fixture.h"

namespace orvak::testing {

FileServerFixture::FileServerFixture(std::string host) : host_(std::move(host)), ca_("Orvak File Server Test CA") {
  machine_.InstallAgentDirs();
  machine_.AddHost(host_);
  machine_.AddHost("mirror." + host_);
  machine_.SetTrustedRoots(ca_.cert_pem());
  auto cert = ca_.Issue({.common_name = host_,
                         .dns_names = {host_, "mirror." + host_, "localhost"},
                         .ip_addresses = {"127.0.0.1"},
                         .usage = CertUsage::kServer});
  server_ = std::make_unique<TlsServer>(
      TlsServerOptions{.certificate_chain_pem = cert.chain_pem, .private_key_pem = cert.key_pem});
}

void FileServerFixture::Publish(const std::string& path, std::string content) {
  server_->SetReply(path, Reply{.status = 200, .content_type = "application/octet-stream", .body = std::move(content)});
}

}  // namespace orvak::testing
