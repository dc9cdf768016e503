/*
 * Checks that Base64Decode takes the padded standard alphabet with CR or LF line breaks anywhere.
 * It must refuse spaces, tabs, padding that does not close the text, missing padding and foreign
 * characters. A round trip through Base64Encode must keep arbitrary bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvak {
namespace {

TEST(Base64, DecodesPaddedTextWithLineBreaksOnly) {
  struct Case {
    std::string text;
    // nullopt means decoding must fail.
    std::optional<std::string> decoded;  // nothing: an error
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8h", "hello!"},
      {"aGVs\nbG8=\n", "hello"},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"", ""},
      // Spaces and tabs are not separators.
      {"aGVs bG8h", std::nullopt},
      {"aGVs\tbG8h", std::nullopt},
      // An "=" that does not close the text.
      {"aA==aGVs", std::nullopt},
      {"a=Vs", std::nullopt},
      {"aGV=bG8h", std::nullopt},
      {"a===", std::nullopt},
      {"aGVsbG8", std::nullopt},
      {"aGVs%G8h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64Decode(c.text);
    // On a mismatch, prints whichever of the decoded text or the error text came back.
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << (decoded ? *decoded : decoded.error().text());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.decoded);
    }
  }
  // The explicit length keeps the leading NUL, which would otherwise end the literal.
  EXPECT_EQ(Base64Decode(Base64Encode(std::string("\0\xff\x10", 3))).value(), std::string("\0\xff\x10", 3));
}

}  // namespace
}  // namespace orvak
