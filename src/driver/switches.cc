/*
 * Parses boolean command-line switches against a fixed table whose rows hold member pointers into
 * Switches. The usage text is built from the same table, so each row both defines a switch and
 * documents it.
 */
#include "driver/switches.h"

#include <array>

namespace orvak::driver {
namespace {

struct SwitchDef {
  const char* name;
  const char* help;
  // Member pointer to the bool in Switches that this switch sets.
  bool Switches::*field;
};

// Listed in name order, as the usage text shows them.
constexpr std::array<SwitchDef, 3> kSwitches = {{
    {"interactive", "Require interaction during execution", &Switches::interactive},
    {"show-info", "Display agent version and info", &Switches::show_info},
    {"version", "Show current version and exit", &Switches::version},
}};

std::optional<bool> ParseBool(const std::string& v) {
  // Only these exact spellings are accepted; "yes" or "tRUE", for example, are errors.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

ParseOutcome Failure(const std::string& program, const std::string& line) {
  // Exit status 2, with the error line followed by the full usage text.
  return ParseOutcome{{}, 2, line + "\n" + UsageText(program)};
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& s : kSwitches) {
    text += "  -" + std::string(s.name) + "\n    \t" + s.help + "\n";
  }
  return text;
}

ParseOutcome ParseSwitches(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  for (const std::string& arg : args) {
    // An argument shorter than two characters or without a leading hyphen ends parsing; it and
    // everything after it are left unparsed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (hyphens == 2 && arg.size() == 2) break;  // "--" ends the switches
    std::string body = arg.substr(hyphens);
    // Rejects a third hyphen or a missing name, e.g. "---x" or "-=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') return Failure(program, "bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return ParseOutcome{{}, 0, UsageText(program)};
    const SwitchDef* def = nullptr;
    for (const auto& s : kSwitches) {
      // The table names are distinct, so at most one row can match.
      if (name == s.name) def = &s;
    }
    if (def == nullptr) return Failure(program, "flag provided but not defined: -" + name);
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) {
        return Failure(program, "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      on = *parsed;
    }
    // A later repeat overrides an earlier one: "-version -version=false" leaves version off.
    out.switches.*(def->field) = on;
  }
  return out;
}

}  // namespace orvak::driver
