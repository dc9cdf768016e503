/*
 * Fetches, checks and stores the machine's client certificate, and judges its age. Activation asks
 * over the plain client for the first bundle, and renewal asks over mutual TLS for a new one. Both
 * pass the bundle through CheckBundle before touching any file, and both store the leaf followed
 * by the chain as "agent.pem". The age checks read the first certificate of that file back and
 * compare the seconds elapsed since its start of validity with half its lifetime or with the whole
 * of it.
 */
#include "backend/certificates.h"

#include <filesystem>

#include "base/text.h"
#include "core/certificate.h"
#include "core/locations.h"
#include "core/log.h"
#include "http/client.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvak::backend {
namespace {

using core::kCoreModule;

// The stored PEM is the leaf, a newline, then the full chain, so the leaf comes first in the file,
// and that first certificate is the one the age checks read back.
std::string PemFileContent(const AgentCertificate& bundle) { return bundle.Certificate + "\n" + bundle.FullChainCA; }

// A bundle that cannot serve as the machine's identity (no leaf, a leaf that does not parse
// or belongs to another key, a chain block that does not parse) is refused before anything
// is written: written, it would break every mutual-TLS exchange or disable the machine on
// the next run.
MaybeError CheckBundle(const AgentCertificate& bundle) {
  if (TrimSpace(bundle.Certificate).empty()) return Error("the certificate reply holds no certificate");
  auto unusable = [](const std::string& why) {
    return Error("the certificate reply holds no usable certificate: " + why);
  };
  if (auto leaf = core::ParseFirstCertificate(bundle.Certificate); !leaf) return unusable(leaf.error().text());
  if (auto err = core::CheckCertificateBlocks(bundle.FullChainCA)) return unusable("CA chain: " + err->text());
  // The pair is checked against the key already on disk, so a bundle issued for another key fails
  // here and nothing is written.
  auto key = platform::ReadFile(platform::MapPath(core::kAgentKeyFile));
  if (!key) return unusable(key.error().text());
  if (auto err = http::CheckClientPair(PemFileContent(bundle), *key)) return unusable(err->text());
  return std::nullopt;
}

struct Times {
  int64_t elapsed;
  int64_t lifetime;
  int64_t threshold;
};

Result<Times> CertificateTimes(std::chrono::system_clock::time_point now) {
  // A missing or unreadable "agent.pem" becomes the error of both age checks, whose answer is then
  // false.
  auto info = core::ReadFirstCertificate(platform::MapPath(core::kAgentCertFile));
  if (!info) return std::unexpected(info.error());
  using std::chrono::duration;
  using std::chrono::duration_cast;
  // Fractional seconds, truncated toward zero.
  double elapsed = duration<double>(now - info->not_before).count();
  double lifetime = duration<double>(info->not_after - info->not_before).count();
  // Example: a 90-day certificate has a lifetime of 7,776,000 s and a threshold of 3,888,000 s; a
  // `now` before not_before gives a negative elapsed time.
  return Times{static_cast<int64_t>(elapsed), static_cast<int64_t>(lifetime), static_cast<int64_t>(lifetime * 0.5)};
}

}  // namespace


CheckResult CheckActivation(const core::AgentState& state) {
  core::TraceScope trace("CheckActivation");
  auto client = http::ConfigureBaseClient();
  AgentCertificate bundle;
  auto reply = client.Send(http::Request{.url = http::ApiUrl("/agent/agent/{machineID}/certs/latest/"),
                                         .path_params = {{"machineID", state.MachineID}}},
                           bundle);
  if (!reply) return {false, reply.error()};
  // A 404 means no certificate yet, which is not an error: the caller gets false with no error.
  if (reply->status == 404) return {false, std::nullopt};
  if (reply->status < 200 || reply->status > 300) {
    return {false, Error("Received a not valid return code from renew service: " + TrimSpace(reply->body))};
  }
  if (auto err = CheckBundle(bundle)) return {false, err};
  if (auto err = platform::WriteFileAtomic(platform::MapPath(core::kAgentCertFile), PemFileContent(bundle))) {
    return {false, err};
  }
  // The chain is written after "agent.pem"; if this write fails, the new certificate is already in
  // place and the result is still an error.
  if (auto err = platform::WriteFileAtomic(platform::MapPath(core::kAgentCaFile), bundle.FullChainCA)) {
    return {false, err};
  }
  return {true, std::nullopt};
}

MaybeError RenewCertificate() { return RenewCertificate(RenewOptions{}); }

MaybeError RenewCertificate(const RenewOptions& options) {
  core::TraceScope trace("RenewCertificate");
  // An empty write_file falls back to the atomic write.
  const WholeFileWriter write = options.write_file ? options.write_file : WholeFileWriter(platform::WriteFileAtomic);
  auto mtls = http::ConfigureMTLSClient();
  // Renewal needs the loaded pair; without it, nothing is requested.
  if (mtls.error) return mtls.error;
  AgentCertificate bundle;
  auto reply = mtls.client.Send(http::Request{.url = http::ApiUrl("/agent/agent/cert_renew/")}, bundle);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 300) {
    return Error("Received a not valid return code from enroll service: " + TrimSpace(reply->body));
  }
  if (auto err = CheckBundle(bundle)) return err;

  // The previous certificate is kept aside as a copy and the new one renamed into place, so
  // a failed write never leaves the machine without a readable "agent.pem".
  const auto pem = platform::MapPath(core::kAgentCertFile);
  auto previous = platform::ReadFile(pem);
  // An unreadable current certificate stops renewal before any write.
  if (!previous) return previous.error();
  // The old copy is written first. If that fails, "agent.pem" is untouched; if the second write
  // fails, the copy still holds the previous certificate.
  if (auto err = write(platform::MapPath(core::kAgentOldCertFile), *previous)) return err;
  return write(pem, PemFileContent(bundle));
}

CheckResult IsCertRenewNeeded(const core::AgentState& state, std::chrono::system_clock::time_point now) {
  auto t = CertificateTimes(now);
  if (!t) return {false, t.error()};
  // Logged only; the result depends on the threshold alone.
  const int64_t days = 95 - t->elapsed / 86400;
  core::Log(core::kInfo,
            "Seconds from release: " + std::to_string(t->elapsed) + " - renew threshold seconds: " +
                std::to_string(t->threshold) + " - days to start renew: " + std::to_string(days),
            kCoreModule, state);
  // Strictly greater: at exactly half the lifetime no renewal is due. With a 3,888,000 s
  // threshold, an elapsed time of 3,888,001 s gives true.
  return {t->elapsed > t->threshold, std::nullopt};
}

CheckResult IsCertExpired(const core::AgentState& state, std::chrono::system_clock::time_point now) {
  auto t = CertificateTimes(now);
  if (!t) return {false, t.error()};
  core::Log(core::kInfo,
            "Seconds from release: " + std::to_string(t->elapsed) + " - expire threshold seconds: " +
                std::to_string(t->lifetime),
            kCoreModule, state);
  // At exactly the end of its lifetime the certificate does not yet count as expired.
  return {t->elapsed > t->lifetime, std::nullopt};
}

}  // namespace orvak::backend
