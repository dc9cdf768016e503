#pragma once

// A simulated machine with a loopback HTTPS backend that checks client certificates, the
// process settings pointed at it, and retry waits recorded instead of spent.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_server.h"

namespace orvak::testing {

class BackendFixture {
 public:
  BackendFixture();
  ~BackendFixture();

  SimMachine& machine() { return machine_; }
  TlsServer& server() { return *server_; }
  const TestCa& ca() const { return ca_; }
  std::vector<std::chrono::milliseconds> waits() const { return *waits_; }

  // Installs "agent.pem" (leaf then chain) and "agent.key" for a client certificate with
  // this common name, issued by the backend's CA.
  void InstallAgentCertificate(const std::string& common_name);
  void InstallAgentCertificate(const std::string& common_name, std::chrono::system_clock::time_point not_before,
                               std::chrono::system_clock::time_point not_after);

 private:
  SimMachine machine_;
  TestCa ca_;
  std::unique_ptr<TlsServer> server_;
  core::Settings previous_settings_;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits_;
};

}  // namespace orvak::testing
