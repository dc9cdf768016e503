#include "base/json.h"

#include "base/text.h"

namespace orvak::json {
namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string SanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t good = 0;
    if (len > 0) {
      good = 1;
      while (good < len && i + good < n) {
        unsigned char cc = s[i + good];
        unsigned char l = good == 1 ? lo : 0x80;
        unsigned char h = good == 1 ? hi : 0xBF;
        if (cc < l || cc > h) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace

std::string Encode(const Value& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // These characters only occur inside strings, so escaping them here is safe.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  std::string clean = SanitizeUtf8(text);
  try {
    return Value::parse(clean);
  } catch (const nlohmann::json::exception& e) {  // syntax errors and numbers out of range
    if (TrimSpace(clean).empty()) return Fail("unexpected end of JSON input");
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

const Value* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &exact.value();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string TypeWord(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

MaybeError DecodeValue(const Value& v, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return Error("json: cannot unmarshal " + TypeWord(v) + " into a string");
  out = v.get<std::string>();
  return std::nullopt;
}

MaybeError DecodeValue(const Value& v, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return Error("json: cannot unmarshal " + TypeWord(v) + " into a bool");
  out = v.get<bool>();
  return std::nullopt;
}

MaybeError DecodeValue(const Value& v, double& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return Error("json: cannot unmarshal " + TypeWord(v) + " into a number");
  out = v.get<double>();
  return std::nullopt;
}

MaybeError DecodeValue(const Value& v, Value& out) {
  out = v;
  return std::nullopt;
}

MaybeError DecodeInteger(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x >= min && x <= max) {
      out = x;
      return std::nullopt;
    }
  } else if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(x);
      return std::nullopt;
    }
  } else if (!v.is_number()) {
    return Error("json: cannot unmarshal " + TypeWord(v) + " into an integer");
  }
  return Error("json: cannot unmarshal number " + v.dump() + " into an integer of this size");
}

MaybeError DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t x = v.get<uint64_t>();
    if (x <= max) {
      out = x;
      return std::nullopt;
    }
  } else if (!v.is_number()) {
    return Error("json: cannot unmarshal " + TypeWord(v) + " into an unsigned integer");
  }
  return Error("json: cannot unmarshal number " + v.dump() + " into an unsigned integer of this size");
}

}  // namespace orvak::json
