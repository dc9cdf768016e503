#include "modules/semver_converter.h"

#include <string>

#include <re2/re2.h>

#include "base/regex_template.h"
#include "modules/nsclient/log.h"

namespace orvak::modules {

std::optional<SemanticVersion> SemverConverter(std::string_view version) {
  // Compiled once and shared across calls and threads.
  static const re2::RE2 kFileVersion(R"((?m)((?:[\d]+.){2}[\d]+)(?:.([\d]+))?)");
  NSClientLogger().Write(core::kTrace, "trying to convert: " + std::string(version));
  if (!re2::RE2::PartialMatch(re2::StringPiece(version.data(), version.size()), kFileVersion)) {
    nsclient::Log(core::kWarning, "SemverConverter invalid version " + std::string(version));
    return std::nullopt;
  }
  auto parsed = ParseSemanticVersion(ReplaceAllTemplate(version, kFileVersion, "$1+a$2"));
  if (!parsed) {
    nsclient::Log(core::kWarning, "error processing version " + std::string(version));
    return std::nullopt;
  }
  return parsed;
}

}  // namespace orvak::modules
