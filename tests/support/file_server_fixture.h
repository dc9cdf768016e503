#pragma once

// A simulated machine and a loopback HTTPS file server that it trusts and knows by name.

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak::testing {

class FileServerFixture {
 public:
  // The server answers to `host` (mapped in the machine's hosts file) and to mirror.<host>.
  explicit FileServerFixture(std::string host = "files.orvak.test");

  SimMachine& machine() { return machine_; }
  TlsServer& server() { return *server_; }
  const TestCa& ca() const { return ca_; }
  // "https://HOST:PORT".
  std::string BaseUrl() const { return server_->Url(host_); }
  std::string Url(std::string_view path) const { return BaseUrl() + std::string(path); }

  // Serves `content` at `path`: GET sends it, HEAD announces its length.
  void Publish(const std::string& path, std::string content);

 private:
  std::string host_;
  SimMachine machine_;
  TestCa ca_;
  std::unique_ptr<TlsServer> server_;
};

}  // namespace orvak::testing
