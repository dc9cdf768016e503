#include "platform/signature.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"
#include "platform/process.h"

// The stand-in for the operating system's trust check: the host's osslsigncode, told to
// trust exactly the machine's roots. It is a host tool, not one of the machine's programs.
namespace orvak::platform {
namespace {

std::mutex verifier_mu;
std::filesystem::path verifier_override;

std::filesystem::path Verifier() {
  {
    std::lock_guard lock(verifier_mu);
    if (!verifier_override.empty()) return verifier_override;
  }
  for (const char* candidate : {"/usr/bin/osslsigncode", "/usr/local/bin/osslsigncode"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// Why the verifier refused, in words the logs can carry: its report is long and technical.
std::string Reason(const ProcessResult& result) {
  const std::string all = result.err + "\n" + result.out;
  auto has = [&all](std::string_view text) { return all.find(text) != std::string::npos; };
  if (has("Failed to open file")) return "the file cannot be read";
  if (has("No signature found")) return "the file is not signed";
  if (has("MISMATCH")) return "the file was altered after it was signed";
  if (has("unsupported input file type")) return "not a file that can carry a signature";
  if (size_t at = all.find("Verify error: "); at != std::string::npos) {
    size_t end = all.find('\n', at);
    std::string detail = TrimSpace(std::string_view(all).substr(at + 14, end == std::string::npos ? end : end - at - 14));
    return "the signer is not trusted by this machine (" + detail + ")";
  }
  if (has("Signature verification: failed")) return "the signature is not valid";
  return "verification failed with exit status " + std::to_string(result.exit_code);
}

// The signer's subject common name from the verifier's report: the first "Subject:" line
// after "Signer's certificate:" (the certificates listed after it include the issuers).
// Subjects come as "/C=x/CN=name/O=y" or "C = x, CN = name, O = y".
std::optional<std::string> SignerCommonName(const std::string& report) {
  size_t at = report.find("Signer's certificate:");
  if (at == std::string::npos) return std::nullopt;
  at = report.find("Subject:", at);
  if (at == std::string::npos) return std::nullopt;
  at += 8;
  const std::string subject = TrimSpace(std::string_view(report).substr(at, report.find('\n', at) - at));
  const bool slashed = subject.starts_with("/");
  const std::string_view key = slashed ? "/CN=" : "CN = ";
  size_t cn = slashed ? subject.find(key) : (subject.starts_with(key) ? 0 : subject.find(", " + std::string(key)));
  if (cn == std::string::npos) return std::string();
  cn += slashed || cn == 0 ? key.size() : key.size() + 2;
  const size_t end = subject.find(slashed ? "/" : ", ", cn);
  return subject.substr(cn, end == std::string::npos ? std::string::npos : end - cn);
}

}  // namespace

std::filesystem::path SetSignatureVerifierForTesting(std::filesystem::path program) {
  std::lock_guard lock(verifier_mu);
  std::swap(program, verifier_override);
  return program;
}

MaybeError VerifyFileSignature(const std::filesystem::path& file) {
  if (auto signer = VerifiedSigner(file); !signer) return signer.error();
  return std::nullopt;
}

Result<std::string> VerifiedSigner(const std::filesystem::path& file) {
  const std::string prefix = "signature of " + file.string() + " does not verify: ";
  std::filesystem::path tool = Verifier();
  if (tool.empty() || ::access(tool.c_str(), X_OK) != 0) return Fail(prefix + "no signature verifier available");
  std::filesystem::path roots = MachineDir() / "trusted-roots.pem";
  if (::access(roots.c_str(), R_OK) != 0) return Fail(prefix + "the machine has no trusted roots");

  ProcessSpec spec;
  spec.program = tool.string();
  // Revocation lists are not fetched: the check must not depend on outside services.
  spec.args = {"verify", "-CAfile", roots.string(), "-ignore-cdp", "-in", file.string()};
  auto result = RunProcess(spec);
  if (!result) return Fail(prefix + result.error().text());
  if (result->exit_code != 0) return Fail(prefix + Reason(*result));
  auto signer = SignerCommonName(result->out);
  if (!signer) return Fail(prefix + "the signer's certificate cannot be read");
  return *signer;
}

}  // namespace orvak::platform
