#pragma once

#include <optional>
#include <string_view>

#include "base/semver.h"

namespace orvak::modules {

// Turns a four-part Windows file version such as "0.5.2.35" into the semantic version
// 0.5.2+a35 (a three-part one gets "+a"). Logs a warning to the NSClient module log and
// returns nothing when the text holds no version or the result does not parse.
std::optional<SemanticVersion> SemverConverter(std::string_view version);

}  // namespace orvak::modules
