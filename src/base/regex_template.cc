/*
 * Expands replacement templates and applies them to every match of an RE2 pattern.
 * ReplaceAllTemplate runs repeated unanchored matches over the text, copies the text between
 * matches, builds MatchGroups for each match and passes them to ExpandTemplate. ExpandTemplate
 * walks the template from one "$" to the next and reads each reference with ParseReference. Names
 * are resolved through the pattern's named groups. RuneWidth lets the scan step past an empty
 * match by a whole UTF-8 character.
 */
#include "base/regex_template.h"

namespace orvak {
namespace {

// `name` views into the template, so a Reference is valid only while that text lives.
struct Reference {
  std::string_view name;
  int number = -1;  // -1: a name, not a group number
  size_t length = 0;  // bytes after the "$"
};

// The reference that follows a "$"; nothing when the "$" starts none.
std::optional<Reference> ParseReference(std::string_view after_dollar) {
  // Static, so the pattern is compiled once; it covers Unicode letters, decimal digits and
  // underscores.
  static const re2::RE2 kNameRun(R"([\p{L}\p{Nd}_]+)");
  bool brace = !after_dollar.empty() && after_dollar.front() == '{';
  std::string_view rest = brace ? after_dollar.substr(1) : after_dollar;
  re2::StringPiece run;
  // Anchored at the start and greedy, so "$1x" yields the run "1x"; an empty run, as in "$ " or
  // "${}", is no reference.
  if (!kNameRun.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), re2::RE2::ANCHOR_START, &run, 1)) {
    return std::nullopt;
  }
  Reference ref;
  ref.name = std::string_view(run.data(), run.size());
  ref.length = ref.name.size();
  if (brace) {
    // A braced name must be closed right after the run: "${a-b}" stops at "-" and fails. For
    // "${12}" the length is 2 + 2 = 4 bytes.
    if (ref.length >= rest.size() || rest[ref.length] != '}') return std::nullopt;
    ref.length += 2;
  }
  int number = 0;
  for (char c : ref.name) {
    // Only all-digit names become numbers. The cap is checked before each multiply, so at most
    // nine digits are taken; a tenth turns the name into -1 without overflowing int.
    if (c < '0' || c > '9' || number >= 100'000'000) {
      number = -1;
      break;
    }
    number = number * 10 + (c - '0');
  }
  // "01" is looked up as a name rather than as group 1, while "0" alone stays group 0.
  if (ref.name.size() > 1 && ref.name.front() == '0') number = -1;  // no leading zeros
  ref.number = number;
  return ref;
}

// Bytes taken by the UTF-8 sequence at the start of `s` (1 for an invalid one).
size_t RuneWidth(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  // The lead byte sets the width: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4, and ASCII or a stray
  // continuation byte 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A truncated or broken sequence counts as one byte, so callers still advance.
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string ExpandTemplate(std::string_view tmpl, const re2::RE2& re, const MatchGroups& groups) {
  std::string out;
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar);
    // "$$" is tested before parsing, so it always yields one literal dollar.
    if (tmpl.size() > 1 && tmpl[1] == '$') {
      out += '$';
      tmpl.remove_prefix(2);
      continue;
    }
    auto ref = ParseReference(tmpl.substr(1));
    // Only the "$" is consumed, so the text after it is copied normally on the next pass.
    if (!ref) {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    tmpl.remove_prefix(1 + ref->length);
    int index = ref->number;
    // An unknown name leaves the index at -1.
    if (index < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(ref->name));
      if (it != named.end()) index = it->second;
    }
    // An index past the groups, or a group that did not take part, adds nothing.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index]) out.append(*groups[index]);
  }
  out.append(tmpl);
  return out;
}

std::string ReplaceAllTemplate(std::string_view text, const re2::RE2& re, std::string_view tmpl) {
  // One more than the capturing groups, for group 0.
  const int group_count = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(group_count));
  const re2::StringPiece subject(text.data(), text.size());
  std::string out;
  size_t last_match_end = 0;
  size_t search = 0;
  while (search <= text.size()) {
    if (!re.Match(subject, search, text.size(), re2::RE2::UNANCHORED, pieces.data(), group_count)) break;
    const size_t begin = static_cast<size_t>(pieces[0].data() - text.data());
    const size_t end = begin + pieces[0].size();
    out.append(text.substr(last_match_end, begin - last_match_end));
    // An empty match at the end of the previous one is skipped; begin == 0 still lets a leading
    // empty match count. For "a*" on "baa" with "X": empty at 0 is replaced, "aa" is replaced, the
    // empty match at 3 is not, so the result is "XbX".
    if (end > last_match_end || begin == 0) {
      MatchGroups groups;
      for (const auto& p : pieces) {
        // A null piece is a group that did not take part.
        groups.push_back(p.data() ? std::optional<std::string_view>(std::string_view(p.data(), p.size())) : std::nullopt);
      }
      out += ExpandTemplate(tmpl, re, groups);
    }
    last_match_end = end;
    // Always move on by at least one character.
    size_t width = RuneWidth(text.substr(search));
    // A match ending inside the current character steps one whole character. At the end of the
    // text the width is 0, so the +1 branch pushes search past the size and ends the loop.
    // Otherwise the search jumps to the match end.
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      search += 1;
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_match_end));
  return out;
}

}  // namespace orvak
