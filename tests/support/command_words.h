#pragma once

// How the machine's fake programs split one Windows command line or batch line into words:
// spaces separate, double quotes group (and are dropped). Enough for what the program sends;
// real programs' backslash rules are not modelled.

#include <string>
#include <string_view>
#include <vector>

namespace orvak::testing {

inline std::vector<std::string> CommandWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace orvak::testing
