/*
 * Builds the version line and gets the version back from a program's captured output by looking
 * only at its last line, after dropping one trailing LF or CRLF.
 */
#include "core/version_line.h"

#include <algorithm>

namespace orvak::core {
namespace {

constexpr std::string_view kPrefix = "Current OrvakAgent Updater Version: ";

// Digits and points, optionally a pre-release or build suffix: no spaces, nothing unprintable.
bool IsVersion(std::string_view v) {
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

std::string VersionLine(std::string_view version) { return std::string(kPrefix) + std::string(version); }

std::optional<std::string> ParseVersionLine(std::string_view output) {
  if (output.ends_with("\r\n")) {
    output.remove_suffix(2);
  } else if (output.ends_with("\n")) {
    output.remove_suffix(1);
  }
  // Keeps only the text after the last remaining newline, so log entries printed before the
  // version line are ignored; output with no newline is taken whole.
  if (size_t end = output.rfind('\n'); end != std::string_view::npos) output.remove_prefix(end + 1);
  if (!output.starts_with(kPrefix)) return std::nullopt;
  output.remove_prefix(kPrefix.size());
  if (!IsVersion(output)) return std::nullopt;
  return std::string(output);
}

}  // namespace orvak::core
