/*
 * Parses address texts and formats them back into standard form: lowercase hex, the longest run of
 * zero groups written as "::" (the first of equal runs, never a lone zero group), and an IPv4 tail
 * kept dotted. Texts that are not addresses give no value.
 */
#include "platform/ip_text.h"

#include <gtest/gtest.h>

namespace orvak::platform {
namespace {

TEST(IpText, StandardTextsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"FE80:0:0:0:1C2D:3E4F:0:1", "fe80::1c2d:3e4f:0:1"},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff::"},
  };
  for (const auto& [in, out] : cases) {
    auto ip = ParseIp(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(FormatIp(*ip), out) << in;
  }
}

// Rejected: short or long IPv4 forms, octets over 255, leading zeros, signs, names, too few or too
// many IPv6 groups, two "::", a group over four digits, a dangling colon, and a short embedded
// IPv4 tail.
TEST(IpText, RejectsWhatIsNoAddress) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "host.test", "1:2:3:4:5:6:7",
                          "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", ":1:2", "1:2:", "::ffff:1.2.3"}) {
    EXPECT_FALSE(ParseIp(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvak::platform
