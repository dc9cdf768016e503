#pragma once

#include <chrono>
#include <string>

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

json::Value ToJson(const AgentCertificate& c);
MaybeError FromJson(const json::Value& o, AgentCertificate& out);

struct CheckResult {
  bool yes = false;
  MaybeError error;
};

// Asks for this machine's first certificate; true once "agent.pem" and "agent.ca" are written.
CheckResult CheckActivation(const core::AgentState& state);

// Renews the certificate over mutual TLS; the previous "agent.pem" ends up in "agent.pem.old".
MaybeError RenewCertificate();

// Renewal is due once more than half the certificate's lifetime has passed. `now` is the
// current time (a parameter so the arithmetic can be proven at exact boundaries).
CheckResult IsCertRenewNeeded(const core::AgentState& state,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
CheckResult IsCertExpired(const core::AgentState& state,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvak::backend
