#pragma once

// WMI records of the local machine (namespace root\cimv2), for the class the modules ask
// about: Win32_Service. Installed products come from the registry (installed_products.h),
// never from WMI's product class.
//
// POSIX stand-in: one record file per class under $ORVAK_SIM_ROOT/machine/, each a JSON array
// of objects keyed by WMI property name, shared with the machine's tools:
//   Win32_Service  services.json  (described in services.h)
// Another class is "Invalid class", as WMI answers. A missing file is a class without
// instances. The stand-in understands the conditions the modules use: none, or
// "WHERE Property = 'text'" or "WHERE Property LIKE 'pattern'" (% any run, _ one
// character), compared without regard to case as WMI compares texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

struct WmiRecord {
  // The selected properties in the order asked for, as texts (numbers in decimal, a null
  // property empty).
  std::vector<std::pair<std::string, std::string>> properties;

  // The value of `name` (letter case aside); empty when not selected.
  std::string Get(std::string_view name) const;
};

// A condition of one comparison.
struct WqlCondition {
  std::string property;
  bool like = false;  // LIKE, else =
  std::string value;  // the literal, unquoted
};

// Runs "SELECT <properties> FROM <wmi_class> [WHERE <condition>]" and returns the records. The
// condition's value goes into the query as a string literal, escaped, so that no value can
// change the query; a property that is not a plain name is "Invalid query".
Result<std::vector<WmiRecord>> QueryWmi(std::string_view wmi_class, const std::vector<std::string>& properties,
                                        const std::optional<WqlCondition>& condition = std::nullopt);

// `value` as a WQL string literal: in single quotes, each backslash and single quote escaped
// with a backslash.
std::string WqlLiteral(std::string_view value);

// The condition's text ("WHERE Name = 'x'"); empty for none.
Result<std::string> WqlConditionText(const std::optional<WqlCondition>& condition);

// The query text.
Result<std::string> WqlQuery(std::string_view wmi_class, const std::vector<std::string>& properties,
                             const std::optional<WqlCondition>& condition);

// nullopt for an empty condition; an error ("Invalid query") for a text that is not one
// comparison of a property with a quoted literal.
Result<std::optional<WqlCondition>> ParseWqlCondition(std::string_view condition);

// Whether `value` satisfies the comparison (letter case aside).
bool WqlMatches(const WqlCondition& condition, std::string_view value);

inline constexpr char kWmiInvalidQuery[] = "Invalid query";
inline constexpr char kWmiInvalidClass[] = "Invalid class";

}  // namespace orvak::platform
