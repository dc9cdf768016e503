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

// The subject common name of the test publisher's code-signing certificates.
inline constexpr char kTestPublisher[] = "Orvak Test Code Signing";

// `image` signed with a code-signing certificate for `publisher` issued by `ca`.
std::string SignImage(const std::string& image, const TestCa& ca, std::string_view publisher = kTestPublisher);

// `signed_image` with one byte of its code changed after signing.
std::string TamperImage(std::string signed_image);

// The five kinds of build a publisher may put out, all from the same payload.
struct PeFixtures {
  std::string unsigned_image;
  std::string signed_image;     // by a code-signing certificate of the trusted CA
  std::string tampered_image;   // signed_image altered after signing
  std::string untrusted_image;  // signed by a CA that the machine does not trust
  std::string other_publisher_image;  // signed through the trusted CA, by another publisher
};

// `trusted` is the CA whose root the machine trusts.
PeFixtures MakePeFixtures(std::string_view payload, const TestCa& trusted);

}  // namespace orvak::testing
