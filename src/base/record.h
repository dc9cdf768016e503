#pragma once

// A record type is described once, as the list of its fields; the JSON codec (base/json.h)
// and the notations (base/notation.h) are driven by that list. A record declares, in its own
// namespace, after the struct:
//
//   constexpr auto DescribeRecord(std::type_identity<Software>) {
//     return record::Describe("inventory.Software",
//                             record::Field{"name", "Name", &Software::Name},
//                             record::Field{"vendor", "Vendor", &Software::Vendor});
//   }
//
// The JSON key is what the wire and the files use, the printed name what the notations show;
// members are encoded and printed in the order listed.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvak::record {

template <typename T, typename M>
struct Field {
  std::string_view key;
  std::string_view name;
  M T::*member;
};

template <typename T, typename... Ms>
struct Description {
  std::string_view type;  // as source code names it, e.g. "inventory.Software"
  std::tuple<Field<T, Ms>...> fields;
};

template <typename T, typename... Ms>
constexpr Description<T, Ms...> Describe(std::string_view type, Field<T, Ms>... fields) {
  return {type, {fields...}};
}

template <typename T>
concept Described = requires { DescribeRecord(std::type_identity<T>{}); };

template <Described T>
constexpr auto DescriptionOf() {
  return DescribeRecord(std::type_identity<T>{});
}

// Calls `visit(field, value)` for each field of `r`, in order; stops at the first call that
// returns true (for visitors that return bool) and returns whether one did.
template <typename T, typename Visit>
  requires Described<std::remove_const_t<T>>
bool ForEachField(T& r, Visit&& visit) {
  constexpr auto description = DescriptionOf<std::remove_const_t<T>>();
  return std::apply(
      [&](const auto&... field) {
        return (... || [&](const auto& f) {
          if constexpr (std::is_same_v<decltype(visit(f, r.*(f.member))), bool>) {
            return visit(f, r.*(f.member));
          } else {
            visit(f, r.*(f.member));
            return false;
          }
        }(field));
      },
      description.fields);
}

}  // namespace orvak::record
