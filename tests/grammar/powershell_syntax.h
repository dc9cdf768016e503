#pragma once

// A PowerShell syntax check with tree-sitter's PowerShell grammar.

#include <optional>
#include <string>
#include <string_view>

namespace orvak::testing {

// Nothing when `script` parses without error; else where the first error is and its text.
std::optional<std::string> PowerShellSyntaxError(std::string_view script);

}  // namespace orvak::testing
