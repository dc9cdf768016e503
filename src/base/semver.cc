/*
 * Parses and prints semantic versions. ParseSemanticVersion full-matches one RE2 pattern that
 * captures the three numbers, the pre-release and the build, then converts the numbers with
 * ToNumber. ToString reassembles the parts.
 */
#include "base/semver.h"

#include <charconv>

#include <re2/re2.h>

namespace orvak {
namespace {

// The whole string must be digits that fit in uint64_t; an overflowing number makes from_chars
// fail, so the parse returns nothing.
bool ToNumber(const std::string& digits, uint64_t& out) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::string SemanticVersion::ToString() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The separators appear only with non-empty parts, so "1.2.3" prints without them.
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  // Numeric identifiers reject leading zeros, so "1.02.3" and "1.2.3-01" fail, while "1.2.3-0a"
  // passes as alphanumeric; build identifiers allow leading zeros.
  static const re2::RE2 kVersion(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  std::string major, minor, patch, prerelease, build;
  // An absent optional group leaves its string empty.
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kVersion, &major, &minor, &patch, &prerelease,
                           &build)) {
    return std::nullopt;
  }
  SemanticVersion v;
  if (!ToNumber(major, v.major) || !ToNumber(minor, v.minor) || !ToNumber(patch, v.patch)) return std::nullopt;
  v.prerelease = std::move(prerelease);
  v.build = std::move(build);
  return v;
}

}  // namespace orvak
