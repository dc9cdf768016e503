#include "base/json.h"

#include <gtest/gtest.h>

#include <ctime>

namespace orvak::json {
namespace {

struct Sample {
  std::string Name;
  bool On = false;
  int32_t Count = 0;
  std::vector<std::string> Tags;
};

constexpr auto DescribeRecord(std::type_identity<Sample>) {
  return record::Describe("json.Sample", record::Field{"Name", "Name", &Sample::Name}, record::Field{"On", "On", &Sample::On},
                          record::Field{"Count", "Count", &Sample::Count}, record::Field{"Tags", "Tags", &Sample::Tags});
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

// A value nested far past the limit, followed by another member, once overflowed the stack
// while the document was copied.
TEST(JsonDecode, NestingPastTheLimitIsADecodingError) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto at_limit = Parse("{\"a\":" + nested(kMaxJsonDepth - 1) + ",\"b\":1}");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  EXPECT_EQ((*at_limit)["b"], 1);

  for (size_t depth : {kMaxJsonDepth, size_t{100'000}}) {
    auto deep = DecodeText<Sample>("{\"Tags\":" + nested(depth) + ",\"Name\":\"x\"}");
    ASSERT_FALSE(deep.has_value()) << depth;
    EXPECT_EQ(deep.error().text(), "invalid JSON: nesting deeper than 256 levels");
  }
}

// Members are found through an index while the object is built: 160,000 distinct keys (about
// 1.8 MB) took seconds when each insertion searched the keys before it. Processor time of a
// fourfold larger object stays near four times, not sixteen (robust under sanitizers and load).
TEST(JsonDecode, ManyDistinctKeysDecodeInLinearTime) {
  auto object = [](int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"Name\":\"last\",\"key7\":\"again\"}";
  };
  auto cpu_seconds = [](const std::string& text, Result<Value>* value, Result<Sample>* record) {
    const std::clock_t start = std::clock();
    *value = Parse(text);
    *record = DecodeText<Sample>(text);
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  };
  Result<Value> value = Fail("");
  Result<Sample> record = Fail("");
  const double small = cpu_seconds(object(40'000), &value, &record);
  const double large = cpu_seconds(object(160'000), &value, &record);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->Name, "last");
  // Order of first appearance is kept; a repeated key takes the later value in place.
  EXPECT_EQ(value->size(), 160'001u);
  EXPECT_EQ(value->begin().key(), "key0");
  EXPECT_EQ((*value)["key7"], "again");
  EXPECT_EQ(std::next(value->begin(), 7).key(), "key7");
  EXPECT_LT(large, 8 * small + 0.05) << small << " s for 40,000 keys, " << large << " s for 160,000";
}

}  // namespace
}  // namespace orvak::json
