#pragma once

// Replacement templates for regular-expression matches: "$1" and "${1}" stand for a numbered
// group, "$name" and "${name}" for a named one, "$$" for a dollar sign. After "$" a name is
// the longest run of letters, digits and underscores, so "$1x" names the group "1x". A
// group that does not exist or did not take part expands to nothing; a "$" that starts no
// valid reference stays as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace orvak {

// Group 0 is the whole match; an empty optional is a group that did not take part.
using MatchGroups = std::vector<std::optional<std::string_view>>;

std::string ExpandTemplate(std::string_view tmpl, const re2::RE2& re, const MatchGroups& groups);

// `text` with every non-overlapping match of `re`, left to right, replaced by `tmpl`
// expanded for that match. An empty match right after a previous match is not replaced.
std::string ReplaceAllTemplate(std::string_view text, const re2::RE2& re, std::string_view tmpl);

}  // namespace orvak
