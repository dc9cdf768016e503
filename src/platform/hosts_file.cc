/*
 * Looks up one name in the text of a hosts file. Each line is cut at '#' and split on whitespace,
 * and its first field is taken as an address when any later field matches the name. Trailing dots
 * are ignored on both sides. Addresses come back in file order, each once.
 */
#include "platform/hosts_file.h"

#include <cctype>
#include <unordered_set>

#include "base/text.h"

namespace orvak::platform {
namespace {

// Splits on runs of whitespace, so repeated blanks and the '\r' of CRLF text give no fields; the
// views point into `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> HostsFileAddresses(std::string_view hosts_text, std::string_view host) {
  // A fully qualified name may end with a dot; the file's names usually do not.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views into hosts_text
  size_t pos = 0;
  while (pos < hosts_text.size()) {
    size_t end = hosts_text.find('\n', pos);
    if (end == std::string_view::npos) end = hosts_text.size();
    std::string_view line = hosts_text.substr(pos, end - pos);
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view name = fields[i];
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (EqualFoldAscii(name, host)) {
        // The set keeps an address listed on several lines from appearing twice; break ends the
        // line at its first matching name.
        if (seen.insert(fields[0]).second) out.emplace_back(fields[0]);
        break;
      }
    }
  }
  return out;
}

}  // namespace orvak::platform
