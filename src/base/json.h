#pragma once

// The one JSON codec of the program. Encoding matches the wire and file format byte for
// byte: members in declaration order, compact, `<` `>` `&` and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. Decoding matches keys exactly first, then without
// regard to case; unknown keys are ignored; null leaves the zero value; a wrong JSON type
// or an integer that does not fit is an error.
//
// A record type takes part through its description (base/record.h): ToJson and DecodeValue
// read and write its fields in the order described.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"

namespace orvak::json {

// Generic document; keeps the order of members as inserted.
using Value = nlohmann::ordered_json;

std::string Encode(const Value& value);

// Deepest nesting of arrays and objects that Parse accepts.
inline constexpr size_t kMaxJsonDepth = 256;

// Parses a whole text, in time linear in its length. Invalid UTF-8 inside strings becomes
// U+FFFD, as the peers expect. Nesting past kMaxJsonDepth is a decoding error.
Result<Value> Parse(std::string_view text);

// The member `key` of an object: exact match first, then ASCII case-insensitive.
// nullptr when absent or when `object` is not an object.
const Value* FindMember(const Value& object, std::string_view key);

// The JSON type word used in decoding errors ("string", "number", "object", ...).
std::string TypeWord(const Value& value);

MaybeError DecodeValue(const Value& v, std::string& out);
MaybeError DecodeValue(const Value& v, bool& out);
MaybeError DecodeValue(const Value& v, double& out);
MaybeError DecodeValue(const Value& v, Value& out);
MaybeError DecodeInteger(const Value& v, int64_t min, int64_t max, int64_t& out);
MaybeError DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out);

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
MaybeError DecodeValue(const Value& v, T& out) {
  if (v.is_null()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    int64_t wide = 0;
    if (auto err = DecodeInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), wide)) return err;
    out = static_cast<T>(wide);
  } else {
    uint64_t wide = 0;
    if (auto err = DecodeUnsigned(v, std::numeric_limits<T>::max(), wide)) return err;
    out = static_cast<T>(wide);
  }
  return std::nullopt;
}

template <record::Described T>
MaybeError DecodeValue(const Value& v, T& out);

// A null leaves the optional empty; anything else is decoded into its value.
template <typename T>
MaybeError DecodeValue(const Value& v, std::optional<T>& out) {
  if (v.is_null()) return std::nullopt;
  T value{};
  if (auto err = DecodeValue(v, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

template <typename T>
MaybeError DecodeValue(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return Error("json: cannot unmarshal " + TypeWord(v) + " into an array");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto err = DecodeValue(v[i], items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

template <typename T>
MaybeError DecodeValue(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_object()) return Error("json: cannot unmarshal " + TypeWord(v) + " into an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto err = DecodeValue(it.value(), item)) return err;
    out[it.key()] = std::move(item);
  }
  return std::nullopt;
}

// Decodes member `key` of `object` into `out`; a missing or null member leaves `out` as is.
// The error names the field.
template <typename T>
MaybeError DecodeField(const Value& object, std::string_view key, T& out) {
  const Value* member = FindMember(object, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (auto err = DecodeValue(*member, out)) {
    return Error(err->text() + " (field \"" + std::string(key) + "\")");
  }
  return std::nullopt;
}

// Decodes each described field from its key; a missing or null member leaves the field as is.
template <record::Described T>
MaybeError DecodeValue(const Value& v, T& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Error("json: cannot unmarshal " + TypeWord(v) + " into an object");
  MaybeError error;
  record::ForEachField(out, [&](const auto& field, auto& member) {
    error = DecodeField(v, field.key, member);
    return error.has_value();
  });
  return error;
}

// ---- encoding ----

inline Value ToJson(const std::string& text) { return text; }
inline Value ToJson(bool value) { return value; }
inline Value ToJson(double value) { return value; }
inline Value ToJson(const Value& value) { return value; }

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Value ToJson(T value) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <record::Described T>
Value ToJson(const T& r);

// An absent optional is null.
template <typename T>
Value ToJson(const std::optional<T>& value) {
  return value ? ToJson(*value) : Value(nullptr);
}

// A list is an array, [] when empty (never null).
template <typename T>
Value ToJson(const std::vector<T>& items) {
  Value list = Value::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

template <record::Described T>
Value ToJson(const T& r) {
  Value v = Value::object();
  record::ForEachField(r, [&](const auto& field, const auto& member) { v[std::string(field.key)] = ToJson(member); });
  return v;
}

// Parses `text` and decodes it into a fresh T; nothing partly decoded is returned.
template <typename T>
Result<T> DecodeText(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  T out{};
  if (auto err = DecodeValue(*parsed, out)) return std::unexpected(*err);
  return out;
}

template <typename T>
std::string EncodeRecord(const T& record) {
  return Encode(json::ToJson(record));
}

}  // namespace orvak::json
