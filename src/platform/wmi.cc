/*
 * Builds and parses a small part of WQL: a SELECT over one class with at most one WHERE condition,
 * which compares a property to a quoted literal by = or LIKE. ParseWqlCondition reads such a
 * condition into a WqlCondition. WqlConditionText and WqlQuery turn one back into text with the
 * literal escaped again. WqlMatches applies a condition to a value, using the backtracking matcher
 * here for LIKE.
 */
#include "platform/wmi.h"

#include <cctype>

#include "base/text.h"

namespace orvak::platform {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

std::string Word(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsWordChar(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

// LIKE with % (any run) and _ (one character), without regard to case.
bool Like(std::string_view text, std::string_view pattern) {
  // star_p holds the position of the last % met in the pattern, and star_t the text position that
  // % is currently taken to end at.
  size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || Lower(pattern[p]) == Lower(text[t]))) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      // On a mismatch after a %, the % takes one more text character and matching resumes after
      // it: for pattern %b against ab, b fails at a, then matches at b.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // Trailing % signs match the empty rest, so a% matches a; any other pattern character left over
  // fails the match.
  return p == pattern.size();
}

}  // namespace

// Names are compared case-insensitively and the first match wins; a missing property reads as an
// empty string, the same as an empty value.
std::string WmiRecord::Get(std::string_view name) const {
  for (const auto& [key, value] : properties) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

std::string WqlLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // A backslash or single quote gets a backslash before it, so it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<std::string> WqlConditionText(const std::optional<WqlCondition>& condition) {
  if (!condition) return std::string();
  size_t end = 0;
  // The property must be one whole word of letters, digits and underscores; an empty name, or one
  // with any other character, is refused.
  if (Word(condition->property, end).empty() || end != condition->property.size()) return Fail(kWmiInvalidQuery);
  return "WHERE " + condition->property + (condition->like ? " LIKE " : " = ") + WqlLiteral(condition->value);
}

Result<std::string> WqlQuery(std::string_view wmi_class, const std::vector<std::string>& properties,
                             const std::optional<WqlCondition>& condition) {
  auto where = WqlConditionText(condition);
  if (!where) return std::unexpected(where.error());
  std::string query = "SELECT ";
  // Properties are joined by ", " as given; an empty list selects *.
  for (size_t i = 0; i < properties.size(); ++i) query += (i ? ", " : "") + properties[i];
  if (properties.empty()) query += "*";
  query += " FROM ";
  query += wmi_class;
  if (!where->empty()) query += " " + *where;
  return query;
}

Result<std::optional<WqlCondition>> ParseWqlCondition(std::string_view condition) {
  size_t i = 0;
  SkipSpace(condition, i);
  // Empty or all-space text means no condition, not an error.
  if (i == condition.size()) return std::nullopt;
  if (!EqualFoldAscii(Word(condition, i), "where")) return Fail(kWmiInvalidQuery);
  SkipSpace(condition, i);
  WqlCondition c;
  c.property = Word(condition, i);
  if (c.property.empty()) return Fail(kWmiInvalidQuery);
  SkipSpace(condition, i);
  if (i < condition.size() && condition[i] == '=') {
    ++i;
  } else if (EqualFoldAscii(Word(condition, i), "like")) {
    c.like = true;
  } else {
    return Fail(kWmiInvalidQuery);
  }
  SkipSpace(condition, i);
  // The literal may open with either quote kind and must close with the same kind; the other kind
  // inside it is ordinary text.
  if (i == condition.size() || (condition[i] != '\'' && condition[i] != '"')) return Fail(kWmiInvalidQuery);
  const char quote = condition[i++];
  bool closed = false;
  while (i < condition.size()) {
    char ch = condition[i++];
    if (ch == '\\' && i < condition.size()) {
      c.value += condition[i++];  // WQL escapes a quote or a backslash with a backslash
    } else if (ch == quote) {
      closed = true;
      break;
    } else {
      c.value += ch;
    }
  }
  SkipSpace(condition, i);
  // A literal that never closes, or anything other than space after the closing quote, is refused.
  if (!closed || i != condition.size()) return Fail(kWmiInvalidQuery);
  return c;
}

bool WqlMatches(const WqlCondition& condition, std::string_view value) {
  // With LIKE the condition's value is a pattern; with = the whole value is compared through
  // EqualFoldAscii.
  return condition.like ? Like(value, condition.value) : EqualFoldAscii(value, condition.value);
}

}  // namespace orvak::platform
