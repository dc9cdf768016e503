#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvak {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional
// build metadata after "+".
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
  // "1.2.3", "1.2.3-rc.1", "0.5.2+a35".
  std::string ToString() const;
};

// Strict parse of the whole text; nothing when it is not a semantic version.
std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text);

}  // namespace orvak
