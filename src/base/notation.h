#pragma once

// The text notations of described records (base/record.h), as logs and error texts quote them:
//
//   DefaultNotation  values only: a record as {v1 v2 ...}, a list as [a b ...], texts bare,
//                    numbers in decimal, an absent optional as <nil>.
//   NamedNotation    the same with each field as Name:value.
//   SourceNotation   as source code would spell the value: pkg.Type{Name:"text", N:1},
//                    lists as []pkg.Type{...}, texts quoted, an absent optional as nil.

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/text.h"

namespace orvak::notation {

enum class Style { kDefault, kNamed, kSource };

template <Style S, typename T>
std::string Of(const T& value);

// The element type a source-like list names.
template <typename T>
std::string TypeName() {
  if constexpr (record::Described<T>) {
    return std::string(record::DescriptionOf<T>().type);
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else {
    static_assert(record::Described<T>, "no type name for this element type");
  }
}

template <Style S, typename T>
std::string Of(const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    return S == Style::kSource ? SourceQuoted(value) : value;
  } else if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>) {
      return std::to_string(static_cast<long long>(value));
    } else {
      return std::to_string(static_cast<unsigned long long>(value));
    }
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (!value) return S == Style::kSource ? "nil" : "<nil>";
    return Of<S>(*value);
  } else if constexpr (requires { value.begin(); typename T::value_type; }) {
    std::string out = S == Style::kSource ? "[]" + TypeName<typename T::value_type>() + "{" : "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += S == Style::kSource ? ", " : " ";
      first = false;
      out += Of<S>(item);
    }
    return out + (S == Style::kSource ? "}" : "]");
  } else {
    static_assert(record::Described<T>, "no notation for this type");
    std::string out = S == Style::kSource ? std::string(record::DescriptionOf<T>().type) + "{" : "{";
    bool first = true;
    record::ForEachField(value, [&](const auto& field, const auto& member) {
      if (!first) out += S == Style::kSource ? ", " : " ";
      first = false;
      if (S != Style::kDefault) out += std::string(field.name) + ":";
      out += Of<S>(member);
    });
    return out + "}";
  }
}

}  // namespace orvak::notation

namespace orvak {

template <typename T>
std::string DefaultNotation(const T& value) {
  return notation::Of<notation::Style::kDefault>(value);
}

template <typename T>
std::string NamedNotation(const T& value) {
  return notation::Of<notation::Style::kNamed>(value);
}

template <typename T>
std::string SourceNotation(const T& value) {
  return notation::Of<notation::Style::kSource>(value);
}

}  // namespace orvak
