#include "base/json.h"

#include <gtest/gtest.h>

namespace orvak::json {
namespace {

struct Sample {
  std::string Name;
  bool On = false;
  int32_t Count = 0;
  std::vector<std::string> Tags;
};

Value ToJson(const Sample& s) {
  Value v = Value::object();
  v["Name"] = s.Name;
  v["On"] = s.On;
  v["Count"] = s.Count;
  v["Tags"] = s.Tags;
  return v;
}

MaybeError FromJson(const Value& o, Sample& out) {
  if (auto e = DecodeField(o, "Name", out.Name)) return e;
  if (auto e = DecodeField(o, "On", out.On)) return e;
  if (auto e = DecodeField(o, "Count", out.Count)) return e;
  if (auto e = DecodeField(o, "Tags", out.Tags)) return e;
  return std::nullopt;
}

TEST(JsonEncode, EscapesLikeTheWireFormat) {
  Sample s{"a<b>&c\xE2\x80\xA8\xE2\x80\xA9 \xFF end", true, 7, {"x"}};
  EXPECT_EQ(EncodeRecord(s),
            "{\"Name\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029 \xEF\xBF\xBD end\",\"On\":true,\"Count\":7,"
            "\"Tags\":[\"x\"]}");
}

TEST(JsonDecode, KeysExactThenCaseInsensitiveUnknownIgnoredNullLeavesZero) {
  auto s = DecodeText<Sample>(R"({"name":"lower","Name":"exact","ON":true,"count":null,"other":1})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->Name, "exact");
  EXPECT_TRUE(s->On);
  EXPECT_EQ(s->Count, 0);
}

TEST(JsonDecode, Errors) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty input"},
      {"[1]", "array for a record"},
      {R"({"On":"true"})", "string for a bool"},
      {R"({"Count":2147483648})", "integer that does not fit 32 bits"},
      {R"({"Count":1.5})", "fraction for an integer"},
      {R"({"Tags":"x"})", "string for a list"},
      {"{", "truncated"},
      {"6e74700", "a number out of range (a digest that starts with digits and an e)"},
      {R"({"Count":1e400})", "a number out of range inside a record"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeText<Sample>(c.text).has_value()) << c.why;
  }
}

TEST(JsonDecode, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto s = DecodeText<Sample>("{\"Name\":\"a\xC3\"}");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->Name, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvak::json
