#pragma once

// Authenticode verification of downloaded executables and installer packages. Nothing
// downloaded is run or applied unless this accepts it.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvak::platform {

// No error when `file` carries a valid Authenticode signature whose chain ends at a root
// the machine trusts. Any failure to verify (unsigned, altered after signing, untrusted
// signer, verifier or trusted roots unavailable) is an error that names the file.
MaybeError VerifyFileSignature(const std::filesystem::path& file);

// The same check; on success, the subject common name of the certificate that signed the
// file, read from the verified signature itself (empty when that certificate has none).
Result<std::string> VerifiedSigner(const std::filesystem::path& file);

// Test seam: the verifier program the stand-in runs (empty: the host's own). Returns the
// previous one. Without effect where the operating system verifies by itself.
std::filesystem::path SetSignatureVerifierForTesting(std::filesystem::path program);

}  // namespace orvak::platform
