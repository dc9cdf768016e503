#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/agent_state.h"

namespace orvak::backend {

// The certificate bundle that activation and renewal return.
struct AgentCertificate {
  std::string CertificateID;
  std::string FullChainCA;
  std::string Certificate;
  std::string CA;
  std::string Server;
};

constexpr auto DescribeRecord(std::type_identity<AgentCertificate>) {
  return record::Describe("backend.AgentCertificate",
                          record::Field{"certificate_id", "CertificateID", &AgentCertificate::CertificateID},
                          record::Field{"full_ca_chain", "FullChainCA", &AgentCertificate::FullChainCA},
                          record::Field{"certificate", "Certificate", &AgentCertificate::Certificate},
                          record::Field{"ca", "CA", &AgentCertificate::CA},
                          record::Field{"server", "Server", &AgentCertificate::Server});
}

struct CheckResult {
  bool yes = false;
  MaybeError error;
};

// Asks for this machine's first certificate; true once "agent.pem" and "agent.ca" are written.
CheckResult CheckActivation(const core::AgentState& state);

// Writes a whole file in place of `path` (a host path).
using WholeFileWriter = std::function<MaybeError(const std::filesystem::path& path, std::string_view data)>;

struct RenewOptions {
  WholeFileWriter write_file;  // empty: the atomic file write; tests make writes fail through it
};

// Renews the certificate over mutual TLS; the previous "agent.pem" ends up in "agent.pem.old".
// "agent.pem" holds the old or the new certificate at every moment.
MaybeError RenewCertificate();
MaybeError RenewCertificate(const RenewOptions& options);

// Renewal is due once more than half the certificate's lifetime has passed. `now` is the
// current time (a parameter so the arithmetic can be proven at exact boundaries).
CheckResult IsCertRenewNeeded(const core::AgentState& state,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
CheckResult IsCertExpired(const core::AgentState& state,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvak::backend
