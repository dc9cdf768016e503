/*
 * Parses and encodes the program's JSON and decodes values into typed fields. Parse first rewrites
 * invalid UTF-8, then drives nlohmann's SAX parser with a Builder that keeps a stack of open
 * containers and limits its depth. Encode dumps compactly and escapes a few characters afterwards.
 * FindMember and the DecodeValue overloads serve the header's decoding templates: a member is
 * found by exact key, then by case-insensitive key, and each overload checks the JSON type before
 * writing its output.
 */
#include "base/json.h"

#include <unordered_map>

#include "base/text.h"

namespace orvak::json {
namespace {

// Builds the document from parser events. Members of an object are collected in a plain
// list and handed over once the object closes, with duplicates found through a hash index
// (the later value takes the first one's place): inserting into the ordered object one by
// one searches the members already there and costs quadratic time. Nesting is limited, so
// no later copy or encoding of the document can exhaust the stack.
class Builder {
 public:
  using object_t = Value::object_t;
  using string_t = Value::string_t;

  bool null() { return Add(Value(nullptr)); }
  bool boolean(bool v) { return Add(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return Add(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Add(Value(v)); }
  bool number_float(Value::number_float_t v, const string_t&) { return Add(Value(v)); }
  bool string(string_t& v) { return Add(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return Add(Value(Value::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return Open(true); }
  // A repeated key reuses the slot of its first occurrence, so {"a":1,"b":2,"a":3} yields a:3 and
  // b:2, in that order.
  bool key(string_t& k) {
    Frame& f = frames_.back();
    auto [it, fresh] = f.index.try_emplace(k, f.members.size());
    if (fresh) {
      f.members.emplace_back(std::move(k), Value());
      f.slot = f.members.size() - 1;
    } else {
      f.slot = it->second;
    }
    return true;
  }
  bool end_object() {
    Frame f = std::move(frames_.back());
    // The frame is popped before Add, so the finished object lands in its parent frame, or becomes
    // the result when there is none.
    frames_.pop_back();
    Value v = Value::object();
    object_t& object = v.get_ref<object_t&>();
    object.reserve(f.members.size());
    // The ordered object is a list underneath; appending to it directly skips its search.
    for (auto& [name, member] : f.members) object.std::vector<object_t::value_type>::emplace_back(std::move(name), std::move(member));
    return Add(std::move(v));
  }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    Value v = Value::array();
    v.get_ref<Value::array_t&>() = std::move(frames_.back().items);
    frames_.pop_back();
    return Add(std::move(v));
  }

  // Returning false stops the parse; Parse then reports this message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Value& result() { return result_; }
  const std::string& error() const { return error_; }

 private:
  // Object frames use members, index and slot (the member whose value comes next); array frames
  // use only items.
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Value>> members;
    std::unordered_map<std::string, size_t> index;
    size_t slot = 0;
    std::vector<Value> items;
  };

  bool Open(bool object) {
    // frames_ counts the open containers, so 256 nested levels parse and the 257th opening bracket
    // fails.
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    frames_.emplace_back().object = object;
    return true;
  }

  // A value with no open frame is the whole document.
  bool Add(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.object) {
      // The slot was set by the key event just before this value.
      f.members[f.slot].second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value result_;
  std::string error_;
};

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
    // Lead bytes outside these ranges (continuation bytes, C0, C1, F5 to FF) keep len 0 and are
    // replaced one byte at a time.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
      // ED, and code points above U+10FFFF after F4.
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
      // A valid but cut-off prefix is replaced as one unit: E2 82 followed by "A" gives one
      // U+FFFD, then "A"; the same holds when the input ends after E2 82.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace

std::string Encode(const Value& value) {
  // The replace handler swaps invalid UTF-8 in strings for U+FFFD instead of throwing.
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
  Builder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(clean, &builder);
  } catch (const nlohmann::json::exception& e) {
    // The parser may throw rather than report through parse_error; either way the result is an
    // "invalid JSON" error.
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    // Input that is empty or only whitespace gets its own message; the depth limit and syntax
    // errors both come through builder.error().
    if (TrimSpace(clean).empty()) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON: " + builder.error());
  }
  return std::move(builder.result());
}

const Value* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &exact.value();
  // The fallback scan goes in member order, and the first key that matches without regard to ASCII
  // case wins.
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
    // Binary and discarded values fall here.
    default: return "value";
  }
}

MaybeError DecodeValue(const Value& v, std::string& out) {
  // A null leaves out as it was.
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

// Copies any value, null included, without a type check.
MaybeError DecodeValue(const Value& v, Value& out) {
  out = v;
  return std::nullopt;
}

MaybeError DecodeInteger(const Value& v, int64_t min, int64_t max, int64_t& out) {
  // nlohmann counts unsigned numbers as integers too, so they are excluded here and handled in the
  // next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x >= min && x <= max) {
      out = x;
      return std::nullopt;
    }
  } else if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    // Only max is checked, since an unsigned value is never negative.
    if (x <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(x);
      return std::nullopt;
    }
  } else if (!v.is_number()) {
    return Error("json: cannot unmarshal " + TypeWord(v) + " into an integer");
  }
  // Reached by floats and by integers out of range: 1.5, or 200 for an 8-bit target, both end here
  // with the number's text.
  return Error("json: cannot unmarshal number " + v.dump() + " into an integer of this size");
}

MaybeError DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out) {
  // A negative integer fails this test and ends in the size error below; -1 gives "cannot
  // unmarshal number -1".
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
