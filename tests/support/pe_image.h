#pragma once

// Windows executable images made at test time for signature checks: a minimal PE32+ image
// (DOS header, PE header, optional header with 16 data directories, one section), signed
// with the host's osslsigncode. Failures throw std::runtime_error.

#include <string>
#include <string_view>

#include "tests/support/test_pki.h"

namespace orvak::testing {

// A minimal PE32+ console image whose one section holds `payload` (so that two builds
// differ in their bytes and digests).
std::string MinimalPeImage(std::string_view payload);

// `image` signed with a code-signing certificate issued by `ca`.
std::string SignImage(const std::string& image, const TestCa& ca);

// `signed_image` with one byte of its code changed after signing.
std::string TamperImage(std::string signed_image);

// The four kinds of build a publisher may put out, all from the same payload.
struct PeFixtures {
  std::string unsigned_image;
  std::string signed_image;     // by a code-signing certificate of the trusted CA
  std::string tampered_image;   // signed_image altered after signing
  std::string untrusted_image;  // signed by a CA that the machine does not trust
};

// `trusted` is the CA whose root the machine trusts.
PeFixtures MakePeFixtures(std::string_view payload, const TestCa& trusted);

}  // namespace orvak::testing
